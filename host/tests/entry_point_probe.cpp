// The entry point with a run that fails, for the tests of the failure path:
//   host_entry_probe throw          the run throws a std::runtime_error
//   host_entry_probe throw-unknown  the run throws something that is no std::exception
// The probe's own argument only picks the failure; the entry point sees no arguments.
#include <stdexcept>
#include <string_view>

#include "host/entry_point.h"

namespace {

void throwRuntimeError() { throw std::runtime_error("watcher could not start"); }
void throwUnknown() { throw 42; }

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    return skyfold::runEntryPoint({L"skyfold"}, mode == "throw-unknown" ? throwUnknown : throwRuntimeError);
}
