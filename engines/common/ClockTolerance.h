// How far this machine's clock may differ from the clock of a peer that dates what it signs (an
// OCSP responder, a time-stamp authority) before a date of the peer's is taken as wrong.
#pragma once

constexpr long CLOCK_TOLERANCE_SECONDS = 300;
