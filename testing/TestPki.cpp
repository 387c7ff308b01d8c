/*
 * Generates the test PKI by running the bash script through posix_spawnp, and runs command-line
 * tools the same way while capturing their standard output through a pipe. Start builds the
 * child's argument list and environment, SpawnActions holds one spawn's redirections, and Wait
 * collects the exit status. SharedTestPki either adopts the run's PKI named by RUN_PKI_VARIABLE or
 * generates one into a mkdtemp folder held by a function-local SharedPki, whose destructor at
 * process exit removes it.
 */
#include "testing/TestPki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace lumadex::testsupport {
namespace {

// Owns one posix_spawn_file_actions_t for its whole life; copying is deleted because two copies
// would destroy the same actions twice.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Starts argv with the prepared file actions, in this process's environment with extraEnv
// ("NAME=value") added or replacing; -1 when it cannot be started.
pid_t Start(const std::vector<std::string>& argv, SpawnActions& actions, const std::vector<std::string>& extraEnv = {})
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::vector<char*> env;
    for (char** var = environ; *var != nullptr; ++var) {
        std::string_view entry(*var);
        bool replaced = false;
        for (const std::string& extra : extraEnv)
            replaced = replaced || entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
        if (!replaced)
            env.push_back(*var);
    }
    for (const std::string& extra : extraEnv)
        env.push_back(const_cast<char*>(extra.c_str()));
    env.push_back(nullptr);

    pid_t pid = 0;
    // args and env point into argv, extraEnv and environ, which therefore must stay alive for this
    // call; posix_spawnp searches PATH for args[0].
    return posix_spawnp(&pid, args[0], actions.Get(), nullptr, args.data(), env.data()) == 0 ? pid : -1;
}

// The exit status of pid, -1 when it did not exit normally.
int Wait(pid_t pid)
{
    int status = 0;
    // A signal that interrupts waitpid is retried rather than reported; a child killed by a signal
    // yields -1, a normal exit 0 to 255.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SharedPki {
public:
    SharedPki() : pki_(MakeTemporaryFolder())
    {
        // A failed generation removes the new folder before rethrowing, since the destructor of a
        // half-built object never runs.
        try {
            MakeTestPki(pki_.Dir());
        } catch (...) {
            Remove();
            throw;
        }
        keep_ = std::getenv("LUMADEX_KEEP_TEST_PKI") != nullptr;
        if (keep_)
            std::fprintf(stderr, "test PKI kept in %s\n", pki_.Dir().c_str());
    }
    ~SharedPki()
    {
        if (!keep_)
            Remove();
    }
    const TestPki& Pki() const { return pki_; }

private:
    static std::string MakeTemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumadex-pki.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place in the string's own buffer, so pattern then holds
        // the created folder's path.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        return pattern;
    }
    void Remove()
    {
        std::error_code ignored;
        std::filesystem::remove_all(pki_.Dir(), ignored);
    }

    TestPki pki_;
    bool keep_ = false;
};

}  // namespace

void MakeTestPki(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    const std::string logPath = dir + "/make-test-pki.log";
    SpawnActions actions;
    // Standard input is empty and standard output goes to the log; the dup2 below makes standard
    // error share that open file, so both streams land in it in order.
    posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.Get(), 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(actions.Get(), 1, 2);

    // The password the script uses must be the one TestPki announces, whatever the caller's
    // environment says.
    pid_t pid = Start({"bash", LUMADEX_TEST_PKI_SCRIPT, dir}, actions,
                      {std::string("TEST_PKI_PASSWORD=") + TestPki::PASSWORD});
    int status = pid < 0 ? -1 : Wait(pid);
    if (status != 0) {
        std::ifstream log(logPath);
        std::stringstream text;
        text << log.rdbuf();
        throw std::runtime_error("make-test-pki.sh " + dir + " failed (status " + std::to_string(status) +
                                 "):\n" + text.str());
    }
}

const TestPki& SharedTestPki()
{
    const char* runPki = std::getenv(RUN_PKI_VARIABLE);
    if (runPki == nullptr || *runPki == '\0') {
        // Built on the first call that finds the variable unset and destroyed at exit; if
        // generation throws, a later call tries again, because a static whose initializer threw
        // stays uninitialized.
        static SharedPki own;
        return own.Pki();
    }
    // Only the first call that finds the variable set checks the folder, taking its ca.cert.pem as
    // the sign of a generated PKI.
    static const TestPki shared = [runPki] {
        TestPki pki(runPki);
        if (!std::filesystem::exists(pki.CertPem("ca")))
            throw std::runtime_error(std::string(RUN_PKI_VARIABLE) + " names " + pki.Dir() +
                                     ", which holds no test PKI");
        return pki;
    }();
    return shared;
}

std::string RunTool(const std::vector<std::string>& argv, int* exitStatus)
{
    std::string output;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except as its dup2'd standard output.
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) {
        if (exitStatus != nullptr)
            *exitStatus = -1;
        return output;
    }
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.Get(), fds[1], 1);

    pid_t pid = Start(argv, actions);
    // Only the child may hold the write end, so that its exit ends the read.
    close(fds[1]);
    if (pid >= 0) {
        char chunk[4096];
        for (;;) {
            // An interrupted read is retried; end of file or any other error ends the output.
            ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n > 0)
                output.append(chunk, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
    }
    close(fds[0]);
    int result = pid < 0 ? -1 : Wait(pid);
    if (exitStatus != nullptr)
        *exitStatus = result;
    return output;
}

}  // namespace lumadex::testsupport
