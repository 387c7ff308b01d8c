// A pcscd of the test's own with the two readers of vsmartcard's vpcd, and the vicc emulator as
// the card that goes into a reader and out again. pcscd runs in a mount namespace of its own,
// with a private /run/pcscd, so tests may run side by side with each other and with a system
// pcscd; as root, as CI runs. Everything started here goes with the object, or with this process.
// Failures throw std::runtime_error with the reason.
#pragma once

#include <sys/types.h>

#include <PCSC/winscard.h>

#include <chrono>
#include <string>

namespace lumadex::testsupport {

class VirtualReaders {
public:
    static constexpr int READERS = 2;
    // The card vicc emulates (type iso7816): its ATR as Pkcs11Eng.ini writes it.
    static constexpr const char* CARD_ATR = "3B951381018073FF01000B";

    // Starts pcscd and waits until it lists both readers.
    VirtualReaders();
    ~VirtualReaders();
    VirtualReaders(const VirtualReaders&) = delete;
    VirtualReaders& operator=(const VirtualReaders&) = delete;

    // "Virtual PCD 00 00" and "Virtual PCD 00 01".
    static std::string ReaderName(int reader);

    // Starts vicc for the reader and waits until pcscd reports the card present.
    void InsertCard(int reader = 0);
    // Stops that vicc and waits until pcscd reports the reader empty.
    void RemoveCard(int reader = 0);

    // Points PC/SC clients of this process at its private pcscd, whether one runs or not. The
    // client library keeps the first socket path it sees, so every test calls this before any
    // PC/SC call of the process.
    static void UsePrivateSocket();

private:
    void WaitForState(int reader, bool present, pid_t watched);
    std::string folder_;
    int port_ = 0;
    pid_t pcscd_ = -1;
    pid_t cards_[READERS] = {-1, -1};
    SCARDCONTEXT context_ = 0;
};

}  // namespace lumadex::testsupport
