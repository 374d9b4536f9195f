// native_producer.cpp - a native producer for the tests, linked with submitloader and jobregistry.
//
//   native_producer OP...
//   OP: gen | close
//     | create PRIORITY COMMAND TYPE DELTA JOBID STEP JOBINFO NUMBER
//     | child PRIORITY COMMAND TYPE DELTA JOBID PARENTSTEP CHILDNAME JOBINFO NUMBER
//     | jobs DIRECTORY MAXJOBS MAXAGE USER NAME KEY...   (one JobManager, findJobInfo per key)
//     | await FILE                                       (waits up to 10 s for FILE to exist)
// Each OP but await prints one line: "gen <id>", "close <n>", "create <n>", "child <n>", and
// "job <key> <id> <user> <name>" per key. "(null)" as an argument passes null.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>

#include "jobregistry.h"
#include "submitloader.h"

namespace {

const char* text(const char* argument) { return strcmp(argument, "(null)") == 0 ? nullptr : argument; }

bool enough(int i, int count, int argc, char** argv) {
    if (i + count < argc) return true;
    fprintf(stderr, "native_producer: %s needs %d arguments\n", argv[i], count);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        if (op == "gen") {
            std::unique_ptr<char[]> id(generateJobID());
            printf("gen %s\n", id ? id.get() : "(null)");
        } else if (op == "close") {
            printf("close %d\n", closeCreateTaskFile());
        } else if (op == "create") {
            if (!enough(i, 8, argc, argv)) return 2;
            char** a = argv + i + 1;
            printf("create %d\n", createTaskFile(text(a[0]), text(a[1]), text(a[2]), text(a[3]), text(a[4]),
                                                 text(a[5]), text(a[6]), atoi(a[7])));
            i += 8;
        } else if (op == "child") {
            if (!enough(i, 9, argc, argv)) return 2;
            char** a = argv + i + 1;
            printf("child %d\n", createChildTask(text(a[0]), text(a[1]), text(a[2]), text(a[3]), text(a[4]),
                                                 text(a[5]), text(a[6]), text(a[7]), atoi(a[8])));
            i += 9;
        } else if (op == "jobs") {
            if (!enough(i, 6, argc, argv)) return 2;
            char** a = argv + i + 1;
            JobManager manager(a[0], static_cast<unsigned>(strtoul(a[1], nullptr, 10)), strtol(a[2], nullptr, 10),
                               a[3], a[4]);
            for (i += 6; i < argc; ++i) {
                JobInfo* job = manager.findJobInfo(argv[i]);
                if (!job) {
                    printf("job %s (none)\n", argv[i]);
                } else {
                    printf("job %s %s %s %s\n", argv[i], job->id.c_str(), job->user.c_str(), job->name.c_str());
                }
            }
        } else if (op == "await") {
            if (!enough(i, 1, argc, argv)) return 2;
            struct stat st;
            struct timespec pause = {0, 1000000};
            for (int waited = 0; stat(argv[i + 1], &st) != 0; ++waited) {
                if (waited == 10000) return 3;
                nanosleep(&pause, nullptr);
            }
            ++i;
        } else {
            fprintf(stderr, "native_producer: unknown operation %s\n", op.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
