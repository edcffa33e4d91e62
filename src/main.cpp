/*
 * Dispatches the arguments after the program name; the result is the exit status.
 */
#include "app/commands.hpp"

int main(int argc, char** argv) {
    return vesk::dispatch(vesk::Arguments(argv + 1, argv + argc));
}
