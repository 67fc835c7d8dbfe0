#pragma once
// The program's side of the page bridge. A page sends the JSON text
// {"cmd": name, "args": {named arguments}}; the answer goes back as the JSON
// text {"value": answer} or {"error": text}, which the bridge module in
// ui/assets turns into a resolved or rejected call.

#include "app/commands/dispatcher.h"

#include <functional>
#include <string>
#include <string_view>

namespace quillora::app {

// Reads one page message and hands the command to `dispatcher`; `reply`
// receives the answer's text once, at once or later, from any thread. A
// message that is not such an object is answered with an error.
void dispatch_page_message(CommandDispatcher& dispatcher, std::string_view message,
                           std::function<void(std::string)> reply);

// The reply texts.
std::string value_reply(std::string_view json);
std::string error_reply(std::string_view text);

}  // namespace quillora::app
