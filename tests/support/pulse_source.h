#pragma once
// A FIFO-fed PulseAudio source of a test's own (module-pipe-source on the
// private server that tests/support/with-services starts), made the default
// source for its life; `testmic` is the default again afterwards. Tests that
// use it take the CTest lock pulse_default_source.

#include "common/files.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quillora::test {

// Runs a shell command of the test's own making and answers its output
// without the final line break; a failing command fails the test.
inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    EXPECT_EQ(pclose(pipe), 0) << command << ": " << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A phrase spoken by espeak-ng, about a second and a half of it, as the
// microphone hears it (16 kHz mono s16le), made in `dir`; empty when espeak-ng
// or sox failed.
inline std::string speech_samples(const std::filesystem::path& dir) {
    const std::filesystem::path raw = dir / "speech.raw";
    const std::string command = "espeak-ng --stdout 'Meeting notes for Quillora' | sox -q -t wav - -r 16000 -c 1 -b 16 "
                                "-e signed-integer -t raw '" + raw.string() + "'";
    if (std::system(command.c_str()) != 0) return "";
    auto bytes = common::read_file(raw);
    return bytes ? *bytes : "";
}

class PipeSource {
public:
    PipeSource(const std::string& format = "s16le", int rate = 16000, int channels = 1) {
        static int counter = 0;
        name_ = "quillora_test_source_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        fifo_ = (dir_.path() / "mic.fifo").string();
        module_ = run_command("pactl load-module module-pipe-source source_name=" + name_ + " file=" + fifo_ +
                              " format=" + format + " rate=" + std::to_string(rate) +
                              " channels=" + std::to_string(channels));
        run_command("pactl set-default-source " + name_);
    }
    ~PipeSource() {
        std::system("pactl set-default-source testmic >/dev/null 2>&1");
        if (!unloaded_) std::system(("pactl unload-module " + module_ + " >/dev/null 2>&1").c_str());
    }
    PipeSource(const PipeSource&) = delete;
    PipeSource& operator=(const PipeSource&) = delete;

    // Writes raw sample bytes into the source, as a microphone would deliver them.
    void write(const void* data, std::size_t size) const {
        const int fd = ::open(fifo_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd, bytes, size);
            ASSERT_GT(n, 0) << std::strerror(errno);
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    template <class T>
    void write(const std::vector<T>& samples) const {
        write(samples.data(), samples.size() * sizeof(T));
    }

    // Removes the source while it may be in use (an unplugged microphone).
    void unload() {
        run_command("pactl unload-module " + module_);
        unloaded_ = true;
    }

private:
    TempDir dir_;
    std::string name_;
    std::string fifo_;
    std::string module_;
    bool unloaded_ = false;
};

}  // namespace quillora::test
