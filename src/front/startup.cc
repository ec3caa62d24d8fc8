#include "front/startup.h"

#include "console/console.h"
#include "front/main_flow.h"
#include "front/text.h"
#include "handoff/early_end.h"
#include "platform/host.h"

namespace msglift {

void RunProcess(int argc, char** argv) {
  ConsoleSetup();
  host::OnEarlyEnd(UndoEarlyEnd);
  FixCommandTail(host::ProcessCommandTail(argc, argv));
  host::EndProcess(ProgramMain());
}

}  // namespace msglift
