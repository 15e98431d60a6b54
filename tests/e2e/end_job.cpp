// A test tool for the Windows program: runs a command line in a job object
// and, unless it has ended by itself after the given milliseconds, ends
// every process of the job at once, as closing a console window ends the
// programs attached to it. Usage: end_job MILLISECONDS PROGRAM [ARGUMENT...]
// Prints "finished" or "ended", and exits with 0, or with 2 when the
// program could not be started.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_line.h"

namespace {

/// Waits until no process of `job` is left.
void AwaitEmptyJob(HANDLE job) {
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation,
                                   &accounting, sizeof accounting, nullptr) ||
        accounting.ActiveProcesses == 0) {
      return;
    }
    Sleep(5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: end_job MILLISECONDS PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const DWORD delay = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  std::wstring command = CommandAfterTwoWords(GetCommandLineW());
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // Started suspended, so that it is in the job before it does anything.
  if (job == nullptr ||
      !CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED, nullptr, nullptr, &startup, &process) ||
      !AssignProcessToJobObject(job, process.hProcess)) {
    std::fprintf(stderr, "end_job: cannot start the program (%lu)\n",
                 GetLastError());
    return 2;
  }
  ResumeThread(process.hThread);
  const bool finished =
      WaitForSingleObject(process.hProcess, delay) == WAIT_OBJECT_0;
  if (!finished) TerminateJobObject(job, 1);
  AwaitEmptyJob(job);
  std::puts(finished ? "finished" : "ended");
  return 0;
}
