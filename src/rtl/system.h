// Process start-up, the command line and whole-line console output.
#pragma once

#include <string>
#include <string_view>

#include "rtl/types.h"

namespace vrn {

// Records the main thread and the command line and sets the process up the way the program
// relies on: SIGPIPE ignored (a peer's reset is an error code, not a signal) and the open-file
// soft limit raised to the hard limit (large runs hold thousands of sockets).
void InitProcess(int argc, char** argv);

// ParamStr(0) is the program's path; 1..ParamCount the arguments.
int ParamCount();
std::string ParamStr(int Index);

enum TCmdLineSwitchType : uint8_t { clstValueNextParam, clstValueAppended };
using TCmdLineSwitchTypes = TSet<TCmdLineSwitchType>;
// True when an argument is Switch preceded by one of Chars ("-" or "/").
bool FindCmdLineSwitch(std::string_view Switch, std::string_view Chars = "-/", bool IgnoreCase = true);
// Also returns the switch's value. The first argument that begins with "-" or "/" followed by
// Switch decides: exactly the switch takes the next argument as its value (empty when there is
// none or it is a switch itself); a longer one carries its value after the name, one ':' skipped
// ("-tclient", "-t:client").
bool FindCmdLineSwitch(std::string_view Switch, std::string& Value, bool IgnoreCase = true,
                       TCmdLineSwitchTypes SwitchTypes = {clstValueNextParam, clstValueAppended});

// Writes Text and a line break to standard output as one piece, safe from many threads. A
// failed write (a closed output, a full disk) raises EInOutError with the system's reason.
void WriteLn(std::string_view Text = {});
void Write(std::string_view Text);
// The same to standard error, where nobody is left to tell of a failure: it is ignored.
void WriteErrLn(std::string_view Text);
// Reads one line from standard input without its line break; false at end of input.
bool ReadLn(std::string& Line);

// The program's path (/proc/self/exe), for starting a second copy of it.
std::string ProgramPath();

}  // namespace vrn
