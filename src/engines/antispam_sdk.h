#pragma once
// The anti-spam classification SDK that this build links: a stand-in engine
// with the SDK's call shape. Every object is a handle; a call that creates an
// object returns 0 when it fails and leaves the failure as the calling
// thread's current exception. A thread must be attached to the main object
// before it makes any other call and detaches when it is done. The message is
// read only through the stream callbacks.
//
// Verdicts come from a rule file named by the connection string's
// ServerAddress: an absolute path is the file itself; any other address is
// the file "<address>.rules" in the folder above TempDir. Lines of the file:
//   class <0-5> <text>    the first class line whose text occurs in the message gives its class
//   virus <level> <text>  the first virus line whose text occurs gives the virus threat level
//   fail <code> <text>    a message holding the text cannot be classified (exception code)
// Blank lines and lines starting with "#" are skipped. A message that no line
// matches has class 0 and threat level 0. The RefID is derived from the
// message's bytes.
#include <cstddef>
#include <cstdint>

using CsdkHandle = std::uintptr_t;

// Stream callbacks; the context is what CSDKStream_SetContext was given.
// Read: bytes read (also stored in *count), 0 at the end or on an error.
using CsdkReadCallback = std::size_t (*)(void* context, void* buffer, std::size_t size, std::size_t* count);
// Seek: 0 on success; the position counts from the start of the data.
using CsdkSeekCallback = int (*)(void* context, std::uint64_t position);
// Size of the data in bytes; the read position stays where it was.
using CsdkGetSizeCallback = std::uint64_t (*)(void* context);

// Exception types.
inline constexpr int kCsdkExceptionNone = 0;
inline constexpr int kCsdkExceptionArgument = 1;
inline constexpr int kCsdkExceptionState = 2;
inline constexpr int kCsdkExceptionConfiguration = 3;
inline constexpr int kCsdkExceptionStream = 4;
inline constexpr int kCsdkExceptionClassification = 5;

CsdkHandle CSDKMain_Create(const char* connectionString);
// 1 on success, 0 on failure.
int CSDKThread_Attach(CsdkHandle main);
int CSDKThread_Detach(CsdkHandle main);

CsdkHandle CSDKMain_CreateMessage(CsdkHandle main);
CsdkHandle CSDKMessage_GetEnvelope(CsdkHandle message);
int CSDKEnvelope_SetSenderIP(CsdkHandle envelope, const char* ip);
int CSDKEnvelope_SetMailfrom(CsdkHandle envelope, const char* mailFrom);
CsdkHandle CSDKEnvelope_GetRecipients(CsdkHandle envelope);
int CSDKRecipients_Add(CsdkHandle recipients, const char* address);
CsdkHandle CSDKStream_Create();
int CSDKStream_SetContext(CsdkHandle stream, void* context);
int CSDKStream_SetSeekCallback(CsdkHandle stream, CsdkSeekCallback callback);
int CSDKStream_SetGetSizeCallback(CsdkHandle stream, CsdkGetSizeCallback callback);
int CSDKStream_SetReadCallback(CsdkHandle stream, CsdkReadCallback callback);
int CSDKMessage_SetStream(CsdkHandle message, CsdkHandle stream);
CsdkHandle CSDKMain_ClassifyMessage(CsdkHandle main, CsdkHandle message, int flags);
// The text lives as long as the class object; nullptr when there is none.
const char* CSDKClass_GetRefId(CsdkHandle classObject);
int CSDKClass_GetClass(CsdkHandle classObject);
int CSDKClass_GetVirusThreatLevel(CsdkHandle classObject);

int CSDKClass_Close(CsdkHandle classObject);
int CSDKStream_Close(CsdkHandle stream);
int CSDKRecipients_Close(CsdkHandle recipients);
int CSDKEnvelope_Close(CsdkHandle envelope);
int CSDKMessage_Close(CsdkHandle message);

// The calling thread's current exception. The description is a string
// object (0 when there is no exception) that the caller closes.
CsdkHandle CSDKException_GetErrorDescription();
const char* csdkstring_getstring(CsdkHandle string);
int csdkstring_close(CsdkHandle string);
int CSDKException_GetErrorCode();
int CSDKException_GetType();

// Objects alive now apart from main objects (messages, envelopes,
// recipients, streams, class objects, strings), so that a caller can see
// that every path closes what it opened.
int CsdkLiveObjectCount();
