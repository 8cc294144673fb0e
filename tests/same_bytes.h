// Two byte strings compared, for the tests of the atlas image writer and of
// its compressor, which compare ours with libstb's (or a fresh one).
#pragma once

#include <cstddef>
#include <gtest/gtest.h>

// Equal byte strings, reported by size and first difference, not in full.
inline testing::AssertionResult same_bytes(const unsigned char *got, size_t got_len,
                                           const unsigned char *want, size_t want_len)
{
    if (got == nullptr || want == nullptr)
        return testing::AssertionFailure() << "no output: ours " << (got != nullptr)
                                           << ", reference " << (want != nullptr);
    size_t at = 0;
    while (at < got_len && at < want_len && got[at] == want[at])
        at++;
    if (at == got_len && at == want_len)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << got_len << " bytes where " << want_len
                                       << " were expected, first difference at byte " << at;
}
