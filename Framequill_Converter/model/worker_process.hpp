#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace converter {

// The seams between the model and everything asynchronous: child processes, threads off
// the main thread, the main thread's queue and the file panels. The application supplies
// real ones; tests supply fakes.

struct LaunchSpec {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // after the program name

    bool operator==(const LaunchSpec&) const = default;
};

struct ProcessExit {
    enum class Reason { exit, uncaughtSignal };
    Reason reason = Reason::exit;
    int status = 0;  // the exit code, or the signal number

    static ProcessExit code(int status) { return {Reason::exit, status}; }
    static ProcessExit signal(int number) { return {Reason::uncaughtSignal, number}; }
};

// The system's description of why a process could not be started.
struct LaunchError {
    std::string description;
};

struct CapturedRun {
    std::string output;
    ProcessExit exit;
};

class RunningProcess {
public:
    virtual ~RunningProcess() = default;
    // SIGTERM; no effect once the process has been reaped.
    virtual void terminate() = 0;
};

struct WorkerStreams {
    // Each non-empty chunk of standard output, in order, from a thread of the launcher.
    std::function<void(std::string chunk)> output;
    // Once, after the last chunk: how the process ended and its trimmed standard-error tail.
    std::function<void(ProcessExit, std::string errorTail)> ended;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Runs to the end with standard error discarded; blocks the calling thread.
    virtual std::expected<CapturedRun, LaunchError> capture(const LaunchSpec& spec) = 0;
    // Returns once the process runs; its streams are read off the calling thread.
    virtual std::expected<std::shared_ptr<RunningProcess>, LaunchError> start(const LaunchSpec& spec,
                                                                              WorkerStreams streams) = 0;
};

// Work for the main thread, run in the order posted. post() is callable from any thread.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    virtual void post(std::function<void()> work) = 0;
};

// Runs blocking work off the main thread; nobody waits for it.
class TaskRunner {
public:
    virtual ~TaskRunner() = default;
    virtual void run(std::function<void()> work) = 0;
};

// Modal panels of the window system.
class FilePanels {
public:
    virtual ~FilePanels() = default;
    // Several movie files, no folders; the chosen URLs, none when cancelled.
    virtual std::optional<std::vector<std::string>> chooseMovieFiles() = 0;
    // One folder, new folders allowed, prompt "Choose folder"; none when cancelled.
    virtual std::optional<std::filesystem::path> chooseFolder(const std::optional<std::filesystem::path>& start) = 0;
};

struct ModelServices {
    std::shared_ptr<ProcessLauncher> launcher;
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<TaskRunner> tasks;
    std::shared_ptr<FilePanels> panels;
};

}  // namespace converter
