#pragma once
// What the model-file tests share: a scratch folder the files are written into, removed afterwards, and
// every line the log takes meanwhile.
#include "platform/Files.hpp"
#include "platform/Log.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace nodlet::test {

class ModelFilesFixture : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    std::vector<std::string> logLines;
    std::mutex logMutex; // loads may log from their own threads

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "nodlet-model-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir = pattern;
        Log::setSink([this](Log::Level, const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            logLines.push_back(line);
        });
    }
    void TearDown() override {
        Log::setSink({});
        std::filesystem::remove_all(dir);
    }

    /// Writes `name` (folders made as needed) in the scratch folder; its full path.
    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir / name;
        std::filesystem::create_directories(path.parent_path());
        Files::writeAtomically(path.string(), text);
        return path.string();
    }
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        return write(name, std::string(bytes.begin(), bytes.end()));
    }

    /// Some line logged so far holds `part`.
    bool logged(const std::string& part) {
        std::lock_guard<std::mutex> lock(logMutex);
        for (const auto& l : logLines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

} // namespace nodlet::test
