// producer.cpp - the smallest native producer of the job registry. The 32-bit configuration and
// the test jobs.producer_abi compile it (never run it) to prove that jobregistry.h refuses a
// producer with another time_t than the modules.
#include <jobregistry.h>
#include <submitloader.h>

int main() {
    JobManager jobs("/tmp", 10, 3600, "ann", "nightly");
    return jobs.findJobInfo("sales")->lastUsed > 0 ? 0 : 1;
}
