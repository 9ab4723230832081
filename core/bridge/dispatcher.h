// dispatcher.h: `call`, the table from method names to the App's operations, and the shape of
// method arguments and results. Stateless and lock-free: each operation does its own locking.
// Called by qmr_call on the app's threads, several at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace qmr {

class App;

// Method arguments: the string members of the object the app sent (parseStringMap: whatever
// cannot be read is missing); an absent key reads as "".
using Args = std::map<std::string, std::string>;
std::string arg(const Args& args, std::string_view key);

// A method's result: an object, a list or null, with keys in the order they are written
// (records in their field order, maps in byte order).
using MethodResult = Result<ordered_json>;
using Handler = std::function<MethodResult(App& app, const Args& args)>;

// Runs the method named exactly `method` (byte for byte). An unknown name, the empty one
// included, fails with "unknown method " + the name (Code::Invalid). Operations' errors come
// back unchanged. Exceptions thrown by an operation pass through to the caller.
MethodResult call(App& app, std::string_view method, const Args& args);

// Every method name, in table order.
std::vector<std::string_view> methodNames();

// Replaces the handler of a listed method and returns the previous one. Not thread-safe:
// set and restore it while no call runs.
Handler setHandlerForTest(std::string_view method, Handler handler);

}  // namespace qmr
