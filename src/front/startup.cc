#include "front/startup.h"

#include <utility>

#include "console/console.h"
#include "front/main_flow.h"
#include "front/command_tail.h"
#include "handoff/deliver.h"
#include "handoff/early_end.h"
#include "platform/host.h"

namespace msglift {

void RunProcess(int argc, char** argv) {
  host::CommandLine line = host::ProcessCommandLine(argc, argv);
  Text tail = line.with_program_name ? CutCommandTail(line.text.c_str())
                                     : line.text;
  host::ServeDesktopRequest(tail, DesktopMayOpen);
  ConsoleSetup();
  host::OnEarlyEnd(UndoEarlyEnd);
  FixCommandTail(std::move(tail));
  host::EndProcess(ProgramMain());
}

}  // namespace msglift
