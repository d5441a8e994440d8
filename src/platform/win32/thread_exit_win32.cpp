// With mingw-w64 a thread's thread_local objects live in libgcc's emulated
// TLS, which frees them from a thread-exit destructor of its own, while
// libstdc++ runs the objects' destructors from another. winpthreads calls
// these in the order their keys were made, and libgcc makes its key on the
// first use of any thread_local, before libstdc++ makes its key for the
// first destructor: left so, every thread's objects are destroyed in memory
// already freed, and a destructor that finds the heap's own words there
// (a std::vector's begin and end, say) calls code at a random address.
//
// One destructor registered before anything touches a thread_local makes
// libstdc++'s key the older, so objects are destroyed before their memory
// goes. The file is linked into every program as an object of its own,
// whatever else of the platform layer the program uses.
#include <cxxabi.h>

namespace {

void NothingToEnd(void*) {}

// 101 is the first priority open to programs: before any other static
// constructor, which might use a thread_local.
__attribute__((constructor(101))) void OrderThreadExit() { abi::__cxa_thread_atexit(NothingToEnd, nullptr, nullptr); }

}  // namespace
