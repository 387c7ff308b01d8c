// What the service's result codes say of the signatures they cover. No engine that checks
// certificates is shipped, so every sound signature comes back with its certificate unchecked
// (20127), as a failure: a person must still tell such a signature at a glance from one whose
// content or signature is wrong, and the programs must still open, show and sign over it.
#pragma once

#include <optional>

namespace clientkit {

inline constexpr int SIGNER_NOT_VERIFIED = 20121;
inline constexpr int CERTIFICATE_CHECK_DISABLED = 20127;

// Whether the service opened the envelope and wrote its content: every signer verified, or the
// report tells which could not be (one of several failed, or no engine checked a certificate).
// The content is the document either way.
constexpr bool IsContentUsable(int code)
{
    return code == 0 || code == SIGNER_NOT_VERIFIED || code == CERTIFICATE_CHECK_DISABLED;
}

// Whether a report node that failed failed only because no engine checked a certificate: its own
// code says so, or it only sums up the signers below it (its code says one of them failed, or it
// has no code of its own, as a group of signers) and every one of them that failed, failed only
// so. ownCode: the code of the node's own outcome row, none when it has no such row;
// failedSigners: how many signers or groups of signers below it failed, unchecked: how many of
// those failed only so. Any other code, known or not, is a failure.
constexpr bool FailedOnlyUnchecked(std::optional<long> ownCode, int failedSigners, int unchecked)
{
    if (ownCode == CERTIFICATE_CHECK_DISABLED) return true;
    if (ownCode && *ownCode != SIGNER_NOT_VERIFIED) return false;
    // A node that sums up signers, none of which failed, failed for something else.
    return failedSigners > 0 && unchecked == failedSigners;
}

}  // namespace clientkit
