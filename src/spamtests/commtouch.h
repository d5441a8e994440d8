#pragma once
// The Commtouch classification of a message: the adapter to the anti-spam
// SDK. One SDK main object serves the whole process; each classification
// attaches its thread, builds a message with an envelope and a stream over
// the data file, and closes what it built in reverse order, also on failure.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engines/antispam_sdk.h"
#include "message/state/envelope_state.h"
#include "spamtests/commtouch_state.h"

namespace platform {
class File;
}

// The adapter's settings, read from the settings store under this key:
// ServerAddress, the resolver server address passed to the SDK in its
// connection string unchanged, and SampleDomain, the domain of the two
// sample recipients every classification names.
inline constexpr const char* kCommtouchSettingsKey = "SOFTWARE\\Mailvet\\CommTouch";
inline constexpr const char* kCommtouchDefaultServerAddress = "127.0.0.1";
inline constexpr const char* kCommtouchDefaultSampleDomain = "example.com";
// The temporary folder and the connection string are refused beyond this length.
inline constexpr std::size_t kCommtouchMaxPath = 255;
inline constexpr std::size_t kCommtouchMaxRefId = 1027;

std::string CommtouchServerAddress();
std::string CommtouchSampleDomain();

// Classifies the data file with the envelope given: the mask, 0 when no
// classification was obtained. Creates the shared SDK object on first use.
// The message's RefID text is left in commtouch.refId (emptied on failure).
CommtouchResultMask ClassifyWithCommtouch(CommtouchState& commtouch, const std::string& dataPath,
                                          const std::string& senderIp, const std::string& mailFrom,
                                          const std::string& firstRecipient, const std::string& installFolder);
// Attaches the calling thread to the SDK object around CommtouchClassifyFile.
CommtouchResultMask ClassifyOnSdkThread(CommtouchState& commtouch, CsdkHandle sdk, const std::string& dataPath,
                                        const std::string& senderIp, const std::string& mailFrom,
                                        const std::string& recipient);
// One classification on an attached thread; sets the message's RefID text.
CommtouchResultMask CommtouchClassifyFile(CommtouchState& commtouch, CsdkHandle sdk, const std::string& dataPath,
                                          const std::string& senderIp, const std::string& mailFrom,
                                          const std::string& recipient);

// The stream callbacks handed to the SDK; their context is the open data file.
// The data file opened for binary reading (a regular file, no symbolic link),
// or nullptr with the error number in *err.
platform::File* open_file_stream(const std::string& path, int* err);
std::size_t ReadFileStream(void* file, void* buffer, std::size_t size, std::size_t* count);
int SeekFileStream(void* file, std::uint64_t position);
std::uint64_t GetFileStreamSize(void* file);
void close_file_stream(platform::File* file);

// The message's RefID text into destination (empty when there is none); returns 0.
int GetCommtouchRefId(const CommtouchState& commtouch, std::string& destination);

// The message's classification: the first call marks the message classified
// and asks ClassifyWithCommtouch about the data file at dataPath with the
// envelope's sender and first recipient; later calls return the same mask.
CommtouchResultMask ClassifyMessageOnce(CommtouchState& commtouch, const EnvelopeInfo& env,
                                        const std::string& dataPath);

// The SDK calls the adapter makes. Tests put a recording fake in; a
// default-made record holds the linked engine.
struct CommtouchSdkCalls {
    CsdkHandle (*CSDKMain_Create)(const char*) = ::CSDKMain_Create;
    int (*CSDKThread_Attach)(CsdkHandle) = ::CSDKThread_Attach;
    int (*CSDKThread_Detach)(CsdkHandle) = ::CSDKThread_Detach;
    CsdkHandle (*CSDKMain_CreateMessage)(CsdkHandle) = ::CSDKMain_CreateMessage;
    CsdkHandle (*CSDKMessage_GetEnvelope)(CsdkHandle) = ::CSDKMessage_GetEnvelope;
    int (*CSDKEnvelope_SetSenderIP)(CsdkHandle, const char*) = ::CSDKEnvelope_SetSenderIP;
    int (*CSDKEnvelope_SetMailfrom)(CsdkHandle, const char*) = ::CSDKEnvelope_SetMailfrom;
    CsdkHandle (*CSDKEnvelope_GetRecipients)(CsdkHandle) = ::CSDKEnvelope_GetRecipients;
    int (*CSDKRecipients_Add)(CsdkHandle, const char*) = ::CSDKRecipients_Add;
    CsdkHandle (*CSDKStream_Create)() = ::CSDKStream_Create;
    int (*CSDKStream_SetContext)(CsdkHandle, void*) = ::CSDKStream_SetContext;
    int (*CSDKStream_SetSeekCallback)(CsdkHandle, CsdkSeekCallback) = ::CSDKStream_SetSeekCallback;
    int (*CSDKStream_SetGetSizeCallback)(CsdkHandle, CsdkGetSizeCallback) = ::CSDKStream_SetGetSizeCallback;
    int (*CSDKStream_SetReadCallback)(CsdkHandle, CsdkReadCallback) = ::CSDKStream_SetReadCallback;
    int (*CSDKMessage_SetStream)(CsdkHandle, CsdkHandle) = ::CSDKMessage_SetStream;
    CsdkHandle (*CSDKMain_ClassifyMessage)(CsdkHandle, CsdkHandle, int) = ::CSDKMain_ClassifyMessage;
    const char* (*CSDKClass_GetRefId)(CsdkHandle) = ::CSDKClass_GetRefId;
    int (*CSDKClass_GetClass)(CsdkHandle) = ::CSDKClass_GetClass;
    int (*CSDKClass_GetVirusThreatLevel)(CsdkHandle) = ::CSDKClass_GetVirusThreatLevel;
    int (*CSDKClass_Close)(CsdkHandle) = ::CSDKClass_Close;
    int (*CSDKStream_Close)(CsdkHandle) = ::CSDKStream_Close;
    int (*CSDKRecipients_Close)(CsdkHandle) = ::CSDKRecipients_Close;
    int (*CSDKEnvelope_Close)(CsdkHandle) = ::CSDKEnvelope_Close;
    int (*CSDKMessage_Close)(CsdkHandle) = ::CSDKMessage_Close;
    CsdkHandle (*CSDKException_GetErrorDescription)() = ::CSDKException_GetErrorDescription;
    const char* (*csdkstring_getstring)(CsdkHandle) = ::csdkstring_getstring;
    int (*csdkstring_close)(CsdkHandle) = ::csdkstring_close;
    int (*CSDKException_GetErrorCode)() = ::CSDKException_GetErrorCode;
    int (*CSDKException_GetType)() = ::CSDKException_GetType;
};
// Only while no classification runs. The process then starts over without
// an SDK object, as a new engine needs its own.
void SetCommtouchSdkCalls(const CommtouchSdkCalls& calls);
