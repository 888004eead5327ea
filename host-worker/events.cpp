#include "host-worker/events.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "framequill_worker/process_setup.hpp"

namespace host_worker {

std::atomic<std::int32_t> cancelled{0};

void handleCancelSignal(int) { cancelled.store(1, std::memory_order_relaxed); }

void installCancelHandlers() { fqc::worker::install_cancel_signals(handleCancelSignal); }

Done checkCancel() {
    if (cancelled.load(std::memory_order_relaxed) != 0) return fail(std::string(fqc::worker::conversion_cancelled));
    return {};
}

namespace {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void emitTo(int fd, const JsonValue& event) {
    const auto text = serialize(event);
    if (!text) return;
    writeAll(fd, *text);
    writeAll(fd, "\n");
}

void emit(const JsonValue& event) { emitTo(STDOUT_FILENO, event); }

std::string describeError(const av::Error& error, int depth) {
    std::string text = error.description + " [" + error.domain + " " + std::to_string(error.code) + "]";
    if (!error.failure_reason.empty()) text += "\n" + error.failure_reason;
    if (depth <= 3 && !error.underlying.empty()) text += "\n" + describeError(error.underlying.front(), depth + 1);
    return text;
}

std::string describeError(const WorkerError& error, int depth) {
    if (const auto* failure = std::get_if<Failure>(&error)) return failure->message;
    return describeError(std::get<av::Error>(error), depth);
}

}  // namespace host_worker
