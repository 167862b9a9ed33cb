/* Preloaded into Audacity by the Audacity test: keeps the SUIL_MODULE_DIR
 * the test gives (suil's own module folder) when Audacity overwrites it.
 *
 * Debian's Audacity 3.2 sets SUIL_MODULE_DIR to an empty string while it
 * loads its LV2 support, whatever the environment holds, so suil looks for
 * its X11-in-GTK module in the wrong place and every LV2 plug-in with an X11
 * editor gets Audacity's generic sliders instead. With this library preloaded
 * a non-empty SUIL_MODULE_DIR from the environment stays; every other
 * setenv() goes through unchanged. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

int setenv(const char* name, const char* value, int overwrite)
{
    static int (*next)(const char*, const char*, int);
    if (next == NULL)
        next = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
    if (name != NULL && strcmp(name, "SUIL_MODULE_DIR") == 0)
    {
        const char* given = getenv(name);
        if (given != NULL && given[0] != '\0')
            return 0;
    }
    return next != NULL ? next(name, value, overwrite) : -1;
}
