#pragma once
#include <string>

// Paths and names of the message being processed.
struct MessagePaths {
    // The data file's name without extension; stands in every log line of the message.
    std::string messageId;
};
