#pragma once
// The ATTACH rewrite of DoAction: the data file wrapped into a new message.
#include <cstddef>

struct MessageContext;

// Bytes of spamattach.eml used as the head of the new message.
inline constexpr std::size_t kAttachTemplateMax = 8191;
// The ATTACH rewrite copies the message in blocks of this size.
inline constexpr std::size_t kAttachBlockSize = 8190;

// Wraps the data file into a new message headed by spamattach.eml; the
// original follows as its attachment.
void DoAttach(MessageContext& c);
