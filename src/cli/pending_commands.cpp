/*
 * Refuses `login` with a fixed message, whatever arguments it is given.
 */
#include "cli/commands.hpp"

namespace vesk {

Status login_command(const Arguments&) { return fail("The 'login' command is not available in this build of Ostrel Vesk."); }

}  // namespace vesk
