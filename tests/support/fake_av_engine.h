#pragma once
// An anti-virus engine for unit tests: a file whose content starts with
// "FAKE-VIRUS:<name>" (optionally ":<healability>") is infected with <name>;
// a file name listed in `errors` gives that result code. It records the
// files in the order scanned, and what it was asked to open, load and free.
// With scansMemory set it also scans bytes, recorded by their object name.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engines/antivirus.h"
#include "platform/fs.h"

class FakeAvEngine {
public:
    FakeAvEngine() {
        SetAvInstanceFactory([this](std::unique_ptr<AvInstance>* out) {
            std::lock_guard<std::mutex> lock(mutex);
            ++opened;
            if (openError) return openError;
            *out = std::make_unique<Instance>(this);
            return 0;
        });
    }
    ~FakeAvEngine() { SetAvInstanceFactory({}); }
    FakeAvEngine(const FakeAvEngine&) = delete;
    FakeAvEngine& operator=(const FakeAvEngine&) = delete;

    // The base names of the files scanned, in order.
    std::vector<std::string> Scanned() {
        std::lock_guard<std::mutex> lock(mutex);
        return scanned;
    }

    std::mutex mutex;
    int openError = 0;
    bool scansMemory = false;
    int memoryScans = 0;
    int loadError = 0;
    std::map<std::string, int> errors;  // scanned base name -> result code
    int opened = 0;
    int released = 0;
    int freed = 0;
    std::vector<std::string> loaded;
    std::vector<std::string> scanned;

private:
    class Instance : public AvInstance {
    public:
        explicit Instance(FakeAvEngine* engine) : engine_(engine) {}
        ~Instance() override {
            std::lock_guard<std::mutex> lock(engine_->mutex);
            ++engine_->released;
        }
        int LoadDatabase(std::string_view folder) override {
            std::lock_guard<std::mutex> lock(engine_->mutex);
            engine_->loaded.emplace_back(folder);
            return engine_->loadError;
        }
        int ScanFile(std::string_view path, std::string_view, const AvScanResult** result) override {
            return Judge(platform::BaseName(path), [&] { return platform::ReadFile(path).value_or(""); }, result);
        }
        bool ScansMemory() const override { return engine_->scansMemory; }
        int ScanBytes(std::string_view bytes, std::string_view objectName, const AvScanResult** result) override {
            {
                std::lock_guard<std::mutex> lock(engine_->mutex);
                ++engine_->memoryScans;
            }
            return Judge(platform::BaseName(objectName), [&] { return std::string(bytes); }, result);
        }
        template <typename Read>
        int Judge(const std::string& name, Read read, const AvScanResult** result) {
            {
                std::lock_guard<std::mutex> lock(engine_->mutex);
                engine_->scanned.push_back(name);
                if (auto it = engine_->errors.find(name); it != engine_->errors.end()) return it->second;
            }
            const std::string content = read();
            static const std::string kTag = "FAKE-VIRUS:";
            if (content.compare(0, kTag.size(), kTag) != 0) return kAvClean;
            std::string line = content.substr(kTag.size(), content.find('\n') - kTag.size());
            auto finding = std::make_unique<AvScanResult>();
            auto colon = line.find(':');
            finding->infectionName = line.substr(0, colon);
            if (colon != std::string::npos) finding->healability = std::stoi(line.substr(colon + 1));
            *result = finding.get();
            results_.push_back(std::move(finding));
            return kAvInfected;
        }
        void FreeScanResult(const AvScanResult* result) override {
            std::lock_guard<std::mutex> lock(engine_->mutex);
            for (const auto& r : results_)
                if (r.get() == result) ++engine_->freed;
        }

    private:
        FakeAvEngine* engine_;
        std::vector<std::unique_ptr<AvScanResult>> results_;
    };
};
