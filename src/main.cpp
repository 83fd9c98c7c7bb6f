#include "app/entry.hpp"

int main(int argc, char** argv) { return castellavor::run_main(argc, argv); }
