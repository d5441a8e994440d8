#pragma once
// Installs this program's message pipeline into the worker.
void InstallPipeline();
