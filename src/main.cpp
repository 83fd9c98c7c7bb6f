#include "app/entry.hpp"
#include "handlers/router.hpp"

// The entry point sits above every floor: it hands the web floor's panel to the service.
int main(int argc, char** argv) { return castellavor::run_main(argc, argv, castellavor::serve_panel); }
