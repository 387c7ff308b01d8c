// The test's hand on the forwarding PKCS#11 module (p11forward.so) that the code under test
// loads: the test loads the same file too, so both share one copy of it, which stays in the
// process while the hooks live.
#pragma once

#include <chrono>
#include <string>

namespace lumadex::testsupport {

class ForwardingModuleHooks {
public:
    // P11_FORWARDING_MODULE by default.
    explicit ForwardingModuleHooks(const std::string& path = P11_FORWARDING_MODULE);
    ~ForwardingModuleHooks();
    ForwardingModuleHooks(const ForwardingModuleHooks&) = delete;
    ForwardingModuleHooks& operator=(const ForwardingModuleHooks&) = delete;

    // Sets the environment the module reads when it starts: the reader whose card it serves
    // and the SoftHSM2 token that is the card's; slot is the slot number it reports.
    static void Configure(const std::string& reader, const std::string& token, unsigned long slot = 1);

    // While held, C_Sign waits before it goes to the token (and finds out whether the card is
    // still there).
    void HoldSign(bool hold);
    bool WaitSignHeld(std::chrono::milliseconds timeout);
    // How often the module's function (e.g. "C_SetPIN") was called.
    unsigned long CallCount(const std::string& function);
    // From now on the module's function (e.g. "C_Login") answers CKR_GENERAL_ERROR, as a token
    // busy with other processes does; an empty name ends that.
    void Fail(const std::string& function);
    // From now on the user's PIN is locked, as wrong PINs typed into another program lock it: a
    // login answers CKR_PIN_LOCKED until the PUK sets a new PIN.
    void LockPin();

private:
    void* handle_ = nullptr;
    void (*hold_)(int) = nullptr;
    int (*waitHeld_)(int) = nullptr;
    unsigned long (*count_)(const char*) = nullptr;
    void (*fail_)(const char*) = nullptr;
    void (*lockPin_)() = nullptr;
};

}  // namespace lumadex::testsupport
