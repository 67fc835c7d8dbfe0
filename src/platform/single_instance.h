#pragma once
// One running copy of the program per user and display. The first start
// claims it and keeps the claim for its lifetime; a later start finds it
// claimed and can ask the running copy to show its main window. The system
// ends a claim with its process, however the process ends, so a copy that
// crashed never blocks the next start.

#include <functional>
#include <memory>

namespace quillora::platform {

// The running copy's side: what later starts ask of it.
class InstanceClaim {
public:
    virtual ~InstanceClaim() = default;
    // From now on hands every "show" request of a later start to `on_show`,
    // on a thread of the claim's own; requests that arrived before this call
    // waited and are handed over too. Call once. Throws when requests cannot
    // be received (the claim itself still holds).
    virtual void serve(std::function<void()> on_show) = 0;
};

class SingleInstance {
public:
    virtual ~SingleInstance() = default;
    // Claims the one copy: answers the claim, to be kept for the life of the
    // process, or nothing when a running copy holds it. Throws when this
    // cannot be told.
    virtual std::unique_ptr<InstanceClaim> claim() = 0;
    // Asks the copy that holds the claim to show its main window; answers
    // whether it took the request (false: nobody receives requests, the copy
    // is starting or ending). Throws when asking fails otherwise.
    virtual bool ask_to_show() = 0;
};

}  // namespace quillora::platform
