#pragma once
// TEMPORARY: stand-ins until the logging and envelope branches are merged.
#include <string>
void SetupTempLogs(const std::string& dataPath);
void ConcatenateLogs();
int ReportEventText();
int SetMessagePaths(const std::string& dataPath);
int ReadEnvelope();
void AddWeightLine();
int BeforeHoldMove();
int LoadMailServerInfo();
std::string ProcDirectory();
std::string HostName();
std::string DnsServerText();
void ReportCaughtException(const char* what);
