#include "cli/commands.hpp"

namespace vesk {

Status status_command(const Arguments&) { return fail("The 'status' command is not available in this build of Ostrel Vesk."); }
Status login_command(const Arguments&) { return fail("The 'login' command is not available in this build of Ostrel Vesk."); }
Status setup_command(const Arguments&) { return fail("The 'setup' command is not available in this build of Ostrel Vesk."); }

}  // namespace vesk
