/*
 * Loads the forwarding module's shared object with dlopen and resolves its five test functions, so
 * that the test drives the very copy the code under test uses. Each public method forwards to one
 * resolved pointer. Construction throws when the file or any function is missing. Destruction
 * releases the hold, ends any forced failure and then closes the handle.
 */
#include "testing/p11/ForwardingModuleHooks.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

#include "testing/TimeScale.h"

namespace lumadex::testsupport {

ForwardingModuleHooks::ForwardingModuleHooks(const std::string& path)
{
    // RTLD_NOW resolves every symbol at load time, so a module with unresolved symbols fails here
    // rather than at a later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        throw std::runtime_error(std::string("cannot load the forwarding module: ") + dlerror());
    hold_ = reinterpret_cast<void (*)(int)>(dlsym(handle_, "P11Fwd_HoldSign"));
    waitHeld_ = reinterpret_cast<int (*)(int)>(dlsym(handle_, "P11Fwd_WaitSignHeld"));
    count_ = reinterpret_cast<unsigned long (*)(const char*)>(dlsym(handle_, "P11Fwd_CallCount"));
    fail_ = reinterpret_cast<void (*)(const char*)>(dlsym(handle_, "P11Fwd_Fail"));
    lockPin_ = reinterpret_cast<void (*)()>(dlsym(handle_, "P11Fwd_LockPin"));
    if (!hold_ || !waitHeld_ || !count_ || !fail_ || !lockPin_)
        throw std::runtime_error("the forwarding module lacks its test functions");
}

ForwardingModuleHooks::~ForwardingModuleHooks()
{
    // The hold and the failing function are cleared before dlclose, so the shared copy does not go
    // on stalling or failing calls once the hooks are gone.
    hold_(0);
    fail_("");
    dlclose(handle_);
}

void ForwardingModuleHooks::Configure(const std::string& reader, const std::string& token, unsigned long slot)
{
    setenv("P11FWD_READER", reader.c_str(), 1);
    setenv("P11FWD_TOKEN", token.c_str(), 1);
    setenv("P11FWD_SLOT", std::to_string(slot).c_str(), 1);
}

void ForwardingModuleHooks::HoldSign(bool hold)
{
    hold_(hold ? 1 : 0);
}

bool ForwardingModuleHooks::WaitSignHeld(std::chrono::milliseconds timeout)
{
    // The timeout goes through Scaled before the module gets it as whole milliseconds; any nonzero
    // answer becomes true.
    return waitHeld_(static_cast<int>(lumadex::testsupport::Scaled(timeout).count())) != 0;
}

unsigned long ForwardingModuleHooks::CallCount(const std::string& function)
{
    return count_(function.c_str());
}

void ForwardingModuleHooks::Fail(const std::string& function)
{
    fail_(function.c_str());
}

void ForwardingModuleHooks::LockPin()
{
    lockPin_();
}

}  // namespace lumadex::testsupport
