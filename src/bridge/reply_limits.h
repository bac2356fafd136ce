// The largest reply body either relay takes, far above any real reply (metadata
// and token replies are a few kilobytes): one huge reply must not take the
// application's memory with it.
#pragma once

#include <cstddef>

inline constexpr std::size_t kRelayReplyLimitBytes = 64 * 1024 * 1024;
