#pragma once
// Process-wide values shared by the service thread and every worker.
#include <mutex>
#include <string>

inline constexpr const char* kMailvetVersion = "4.10.72";
inline constexpr const char* kMailServerName = "SmarterMail";

// The folder of the installed program; the product folder "Mailvet" lies in it.
std::string InstallDirectory();
void SetInstallDirectory(const std::string& path);
// <install>/Mailvet, found without regard to case.
std::string ProductDirectory();
// A file or folder under the product folder, e.g. ProductPath("logs", "x.log").
std::string ProductPath(const std::string& a);
std::string ProductPath(const std::string& a, const std::string& b);

// Guards the worker count, the start handshake, every log line, the
// statistics record, the hijack check and the hand-back; its holder may
// enter it again. Never destroyed, so workers outliving the stop wait never
// touch a freed lock.
std::recursive_mutex& GlobalLock();
// Guards only the one-time creation of the shared anti-spam engine object.
std::mutex& CommtouchLock();
