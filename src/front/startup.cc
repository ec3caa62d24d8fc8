#include "front/startup.h"

#include "console/console.h"
#include "front/main_flow.h"
#include "front/command_tail.h"
#include "handoff/target_file.h"
#include "platform/host.h"

namespace msglift {

void RunProcess(int argc, char** argv) {
  host::ServeDesktopRequest();
  ConsoleSetup();
  host::OnEarlyEnd(UndoEarlyEnd);
  host::CommandLine line = host::ProcessCommandLine(argc, argv);
  FixCommandTail(line.with_program_name ? CutCommandTail(line.text.c_str())
                                        : line.text);
  host::EndProcess(ProgramMain());
}

}  // namespace msglift
