#pragma once
// Connects the built-in anti-virus engine to the message being scanned: its
// lines go to the virus log, it unpacks into the message's work folder and
// draws on the message's decoding budget.

// Sets the engine's host, once; every later call does nothing. Called before
// an instance is opened.
void ConnectAvEngine();
