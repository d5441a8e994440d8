#pragma once
#include <optional>
#include <string>

#include "platform/file_stamp.h"

// Paths and names of the message being processed.
struct MessagePaths {
    // The data file's name without extension; stands in every log line of the message.
    std::string messageId;
    std::string origfilePath;  // the envelope path as first derived
    std::string envelopePath;
    std::string dataPath;
    std::string spamHoldData;
    std::string spamHoldEnvelope;
    std::string virusHoldData;  // empty while no virus folder is configured
    std::string virusHoldEnvelope;
    std::string charsetHoldData;
    std::string charsetHoldEnvelope;
    std::string holdBase;  // SPOOL/spam
    std::string charsetFolder;
    std::string dataFileName;
    std::string envelopeFileName;
    std::string queueName;
    int fileNamePosition = -1;  // position of queueName in dataPath
    std::string saveEnvelopePath;
    std::string saveDataPath;
    // The folder of the domain that CheckLocalDomain found last.
    std::string DomainFolder;
    // The virus hold folder (VIRDIR of Virus.CFG), set by that file's reader
    // before the paths are derived; empty when none is configured.
    std::string VIRDIR;
    // Which file the data file was when the dispatcher claimed it; each of
    // the filter's own rewrites puts the new file's in its place. Another
    // file under the name is not the message. Unknown without a claim.
    std::optional<platform::FileIdentity> dataIdentity;
};
