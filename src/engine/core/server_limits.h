#pragma once

// What the agent takes from a server, per kind of reply. A test server, a
// page's site or anything between may send a length it never meant (or means
// harm with), so every collected body has its own bound, checked against the
// announced length before the body is read and against the bytes as they
// arrive; a reply beyond it is dropped as if it had failed.

#include <cstddef>
#include <cstdint>

namespace ombrel::engine::server_limits {

// The configuration, its access digest and its capabilities.
inline constexpr size_t kMaxConfigReply = 64 * 1024;
// A ticket answer: a few words.
inline constexpr size_t kMaxTicketReply = 4 * 1024;
// The answer to a posted report: its identifiers.
inline constexpr size_t kMaxReportReply = 64 * 1024;
// The server's report of an upload it received.
inline constexpr size_t kMaxUploadReport = 64 * 1024;
// A file a page has fetched from its own site (it reaches the page as
// file-data messages, hexadecimal for binary files).
inline constexpr size_t kMaxForwardedBody = 16 * 1024 * 1024;
// Any other collected body.
inline constexpr size_t kMaxCollectedBody = 8 * 1024 * 1024;

// A ticket that asks the test to wait longer than this is taken as the
// server being busy.
inline constexpr int32_t kMaxTicketDelayMs = 60'000;

}  // namespace ombrel::engine::server_limits
