// A command that gets no reply, or a reply to another request, fails the
// end-to-end test that sent it.
#include <gtest/gtest.h>

#include "tests/host/Session.h"

namespace {

[[maybe_unused]] const bool installed = [] {
    host::SetSessionFailureReport([](const std::string& what) { ADD_FAILURE() << what; });
    return true;
}();

}  // namespace
