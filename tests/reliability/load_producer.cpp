// load_producer.cpp - a native producer for the load test, linked with the loader functions.
//
//   load_producer COUNT TAG
// Creates COUNT shell tasks whose command lines are "TAG-<i>", every second one with a job
// identifier drawn here first, the others leaving the drawing to parvex. Prints one line per
// task: "task TAG-<i> <job identifier or -> <createTaskFile result>".
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "submitloader.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: load_producer COUNT TAG\n");
        return 2;
    }
    const int count = atoi(argv[1]);
    for (int i = 0; i < count; ++i) {
        const std::string command = std::string(argv[2]) + "-" + std::to_string(i);
        std::unique_ptr<char[]> job(i % 2 == 0 ? generateJobID() : nullptr);
        int rc = createTaskFile("normal", command.c_str(), nullptr, nullptr, job ? job.get() : nullptr, nullptr,
                                nullptr, i);
        printf("task %s %s %d\n", command.c_str(), job ? job.get() : "-", rc);
    }
    return 0;
}
