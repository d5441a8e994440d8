#pragma once
// How often a move of a spool file is tried: the mail server, a scanner or an
// admin's tool may hold a file open for a while.
namespace spool {

struct RetryPolicy {
    int retries = 0;  // further attempts after a failed one
    int pauseMs = 0;  // between two attempts
    // When not 0, attempts also end once this long has passed since the first.
    int timeoutMs = 0;
};

inline constexpr int kUntilTimeout = 1 << 30;

inline constexpr RetryPolicy kOnce{};
// Claims into work, moves within the filter's folders, start-up recovery.
inline constexpr RetryPolicy kClaimRetry{100, 10};
// Hijack holds and releases, and spoolback's release of held mail.
inline constexpr RetryPolicy kHeldMoveRetry{300, 100};
// The confirm folder's held pairs.
inline constexpr RetryPolicy kConfirmMoveRetry{100, 100};
// Charset and virus holds: the data file is tried every two seconds for a minute.
inline constexpr RetryPolicy kHoldRetry{kUntilTimeout, 2000, 60000};
// The rewrite of a data file in place.
inline constexpr RetryPolicy kAlterRetry{300, 1000};

}  // namespace spool
