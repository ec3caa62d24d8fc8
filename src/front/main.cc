#include "front/startup.h"

int main(int argc, char** argv) { msglift::RunProcess(argc, argv); }
