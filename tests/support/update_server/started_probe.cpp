// Stands in for a freshly installed program: when started it writes
// "<its own path>.started" with its argument count and whether it leads a
// session of its own, then ends.
#include <unistd.h>

#include <fstream>
#include <string>

int main(int argc, char**) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return 1;
    std::string path(buf, static_cast<std::size_t>(n));
    std::ofstream out(path + ".started.tmp");
    out << "args=" << (argc - 1) << " session_leader=" << (::getsid(0) == ::getpid() ? "yes" : "no") << "\n";
    out.close();
    // Appears whole, so a test that sees it can read it.
    return std::rename((path + ".started.tmp").c_str(), (path + ".started").c_str()) == 0 ? 0 : 1;
}
