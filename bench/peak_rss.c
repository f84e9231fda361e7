/* Runs a command and prints its peak resident memory in KiB.  A process of
 * its own, small, because a child's peak includes the memory of the process
 * it was forked from. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: peak_rss INPUT COMMAND [ARG...]\n");
        return 2;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(argv[1], "rb", stdin) || !freopen("/dev/null", "wb", stdout))
            _exit(126);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    printf("%ld\n", ru.ru_maxrss);
    return 0;
}
