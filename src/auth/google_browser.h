#pragma once
// The desktop's way to open a web address: xdg-open, started without a shell.

#include "auth/google_sign_in.h"

#include <chrono>
#include <string>

namespace quillora::auth {

class XdgOpener : public UrlOpener {
public:
    // `program` is looked up on PATH when it has no "/"; it gets the address
    // as its one argument. Tests name a script of their own.
    explicit XdgOpener(std::string program = "xdg-open", std::chrono::milliseconds grace = std::chrono::seconds(1))
        : program_(std::move(program)), grace_(grace) {}

    // Starts the program and waits up to `grace` for it. A program that cannot
    // be started, or that ends within that time with anything but success,
    // is a failure ("Couldn't open the browser: …"); one still running then
    // counts as opened, and is reaped in the background when it ends.
    void open(const std::string& url) override;

private:
    std::string program_;
    std::chrono::milliseconds grace_;
};

}  // namespace quillora::auth
