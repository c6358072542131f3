/*
 * Hands the process arguments to the application and returns its exit code.
 */
#include "program/run.h"

int main(int argc, char** argv) {
  return pexora::app::run_application(argc, argv);
}
