// Process start-up: console, command tail, main flow, exit.
#ifndef MSGLIFT_FRONT_STARTUP_H_
#define MSGLIFT_FRONT_STARTUP_H_

namespace msglift {

[[noreturn]] void RunProcess(int argc, char** argv);

}  // namespace msglift

#endif  // MSGLIFT_FRONT_STARTUP_H_
