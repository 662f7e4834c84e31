// SPDX-License-Identifier: Apache-2.0
#pragma once
// A program run as from a terminal, without Qt: its stderr a pseudo-terminal, so that tarvel-cli
// draws its progress lines there, its stdout a file, or the same terminal at a width of its own. The test signals it by
// its pid and waits for what the terminal shows, never for a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// The lines a terminal holds after it was sent `bytes`, as a reader sees them: "\r" goes to the
// line's start, "\n" a line down, ESC [ N A N lines up, ESC [ K clears the rest of the line and
// ESC [ J the rest of the screen; a character overwrites the one under the cursor. Other escapes
// leave the text alone. The width has no end: a line never wraps.
inline std::vector<std::string> ShownLines(const std::string& bytes)
{
    std::vector<std::string> lines(1);
    size_t row = 0;
    size_t column = 0;
    for (size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            if (++row == lines.size())
                lines.emplace_back();
        } else if (c == '\033' && at + 1 < bytes.size() && bytes[at + 1] == '[') {
            size_t end = at + 2;
            while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';'))
                ++end;
            if (end == bytes.size())
                break;
            const size_t count = end > at + 2 ? std::stoul(bytes.substr(at + 2, end - at - 2)) : 1;
            if (bytes[end] == 'A')
                row -= std::min(row, count);
            if (bytes[end] == 'K' || bytes[end] == 'J')
                lines[row].resize(std::min(lines[row].size(), column));
            if (bytes[end] == 'J')
                lines.resize(row + 1);
            at = end;
        } else {
            std::string& line = lines[row];
            if (line.size() <= column)
                line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    return lines;
}

class TerminalRun {
public:
    // Starts `argv` with `environment` ("NAME=VALUE") over this process's, stdin /dev/null,
    // stdout into `outPath`, or with `outputColumns` onto the terminal, which is that wide.
    TerminalRun(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        const std::string& outPath, std::optional<unsigned short> outputColumns = std::nullopt)
    {
        int terminal = -1;
        winsize size{};
        size.ws_row = 50;
        size.ws_col = outputColumns.value_or(0);
        if (::openpty(&m_terminal, &terminal, nullptr, nullptr, outputColumns ? &size : nullptr) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        ::fcntl(m_terminal, F_SETFL, ::fcntl(m_terminal, F_GETFL) | O_NONBLOCK);
        ::fcntl(m_terminal, F_SETFD, FD_CLOEXEC);
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable = *entry;
            bool replaced = false;
            for (const std::string& added : environment)
                replaced
                    = replaced || variable.substr(0, variable.find('=') + 1) == added.substr(0, added.find('=') + 1);
            if (!replaced)
                variables.push_back(variable);
        }
        variables.insert(variables.end(), environment.begin(), environment.end());
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const std::string& variable : variables)
            env.push_back(const_cast<char*>(variable.c_str()));
        env.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            const int out = outputColumns ? terminal : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(null, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(terminal, STDERR_FILENO);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        ::close(terminal);
        EXPECT_GT(m_pid, 0);
    }

    ~TerminalRun()
    {
        if (m_pid > 0 && m_status < 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_terminal >= 0)
            ::close(m_terminal);
    }

    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    pid_t Pid() const { return m_pid; }

    // Everything the terminal has shown so far.
    const std::string& Screen()
    {
        char buffer[4096];
        for (ssize_t got; m_terminal >= 0 && (got = ::read(m_terminal, buffer, sizeof buffer)) > 0;)
            m_screen.append(buffer, size_t(got));
        return m_screen;
    }

    // Reads the terminal until `done` holds; false when `deadline` passes first.
    bool WaitFor(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(120))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            Screen();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool Running()
    {
        if (m_status < 0 && m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return m_status < 0;
    }

    // Whether the program has a handler for `signal`, and whether `signal` waits for it, as the
    // kernel tells in /proc.
    bool Catches(int signal) const { return HasSignal("SigCgt:", signal); }
    bool Pending(int signal) const { return HasSignal("ShdPnd:", signal) || HasSignal("SigPnd:", signal); }

    // The exit status (128 + N for signal N), or -1 when it still runs after `deadline`.
    int Wait(std::chrono::seconds deadline = std::chrono::seconds(120))
    {
        WaitFor([this] { return !Running(); }, deadline);
        Screen();
        return m_status;
    }

private:
    bool HasSignal(const std::string& field, int signal) const
    {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(field))
                return (std::stoull(line.substr(field.size()), nullptr, 16) >> (signal - 1)) & 1;
        return false;
    }

    pid_t m_pid = -1;
    int m_terminal = -1;
    int m_status = -1;
    std::string m_screen;
};
