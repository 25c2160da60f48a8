// Key logging. GnuTLS's own SSLKEYLOGFILE writer is always replaced; secrets reach a sink only while
// its switch is on.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quic::tls {

class KeyLogSink {
public:
    virtual ~KeyLogSink() = default;
    virtual bool enabled() const = 0;
    // One NSS key-log line, newline included.
    virtual void write(std::string_view line) = 0;
};

// Appends to a file created 0600 (never following a symlink), opened at the first write while enabled.
class KeyLogFile final : public KeyLogSink {
public:
    KeyLogFile(std::string path, bool enabled) : path_(std::move(path)), enabled_(enabled) {}
    ~KeyLogFile() override;
    KeyLogFile(const KeyLogFile&) = delete;
    KeyLogFile& operator=(const KeyLogFile&) = delete;

    void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    bool enabled() const override { return enabled_.load(std::memory_order_relaxed); }
    void write(std::string_view line) override;

private:
    std::string path_;
    std::atomic<bool> enabled_;
    std::mutex mutex_;
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace quic::tls
