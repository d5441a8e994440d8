#pragma once
// The Commtouch classification of a message.
#include <string>

#include "message/state/commtouch_state.h"

// Classifies the data file with the envelope given: the mask, 0 when no
// classification was obtained.
CommtouchResultMask ClassifyWithCommtouch(const std::string& dataPath, const std::string& senderIp,
                                          const std::string& mailFrom, const std::string& firstRecipient,
                                          const std::string& installFolder);

// The message's classification: the first call marks the message classified
// and asks ClassifyWithCommtouch; later calls return the same mask.
CommtouchResultMask ClassifyMessageOnce();
