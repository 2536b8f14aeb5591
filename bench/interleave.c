/* Times commands one run at a time, each iteration running every command once
 * in an order shuffled afresh, so that the drift of the machine's speed within
 * seconds falls on all of them alike. Pinned to one core when given one: the
 * children inherit it.
 *
 *   interleave ITERATIONS WARMUP CPU SEED SPEC_FILE
 *
 * CPU is a core number, or -1 for no pinning. Each line of SPEC_FILE is one
 * command: three fields separated by tabs, the session keyring to join by
 * name before the run ("-" for none), a command run untimed before each run
 * ("-" for none), and the command; the words of a command are separated by
 * the byte 0x1f. Prints one line per iteration after the warm-up ones: the
 * wall time of each command in nanoseconds, in the order of SPEC_FILE. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define KEYCTL_JOIN_SESSION_KEYRING 1
#define MAX_COMMANDS 64
#define MAX_WORDS 4096

extern char** environ;

struct command {
    char* keyring;
    char** prepare;
    char** argv;
};

static char** split_words(char* text) {
    if (strcmp(text, "-") == 0) return NULL;
    char** words = calloc(MAX_WORDS + 1, sizeof *words);
    size_t n = 0;
    for (char* word = strtok(text, "\x1f"); word != NULL; word = strtok(NULL, "\x1f")) {
        if (n == MAX_WORDS) {
            fprintf(stderr, "interleave: too many words\n");
            exit(2);
        }
        words[n++] = word;
    }
    return words;
}

static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void run(char** argv, posix_spawn_file_actions_t* quiet) {
    pid_t pid;
    int status;
    if (posix_spawn(&pid, argv[0], quiet, NULL, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "interleave: %s failed\n", argv[0]);
        exit(1);
    }
}

/* xorshift64*: reproducible from the seed, good enough for an order. */
static uint64_t next_random(uint64_t* state) {
    *state ^= *state >> 12;
    *state ^= *state << 25;
    *state ^= *state >> 27;
    return *state * 2685821657736338717ULL;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: interleave ITERATIONS WARMUP CPU SEED SPEC_FILE\n");
        return 2;
    }
    const long iterations = atol(argv[1]);
    const long warmup = atol(argv[2]);
    const int cpu = atoi(argv[3]);
    uint64_t state = strtoull(argv[4], NULL, 10) | 1;

    FILE* listing = fopen(argv[5], "r");
    if (listing == NULL) {
        perror("interleave: commands");
        return 2;
    }
    struct command commands[MAX_COMMANDS];
    size_t count = 0;
    char* line = NULL;
    size_t size = 0;
    ssize_t length;
    while ((length = getline(&line, &size, listing)) > 0) {
        if (line[length - 1] == '\n') line[length - 1] = '\0';
        if (count == MAX_COMMANDS) return 2;
        char* keyring = strdup(strsep(&line, "\t"));
        char* prepare = strdup(strsep(&line, "\t"));
        char* command = line == NULL ? NULL : strdup(line);
        if (command == NULL) {
            fprintf(stderr, "interleave: a line needs three fields\n");
            return 2;
        }
        commands[count].keyring = strcmp(keyring, "-") == 0 ? NULL : keyring;
        commands[count].prepare = split_words(prepare);
        commands[count].argv = split_words(command);
        ++count;
        line = NULL;
        size = 0;
    }

    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            perror("interleave: sched_setaffinity");
            return 1;
        }
    }
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

    size_t order[MAX_COMMANDS];
    int64_t times[MAX_COMMANDS];
    const char* joined = NULL;
    for (long iteration = 0; iteration < warmup + iterations; ++iteration) {
        for (size_t i = 0; i < count; ++i)
            order[i] = i;
        for (size_t i = count; i > 1; --i) {
            const size_t j = next_random(&state) % i;
            const size_t t = order[i - 1];
            order[i - 1] = order[j];
            order[j] = t;
        }
        for (size_t k = 0; k < count; ++k) {
            struct command* c = &commands[order[k]];
            if (c->keyring != NULL && (joined == NULL || strcmp(joined, c->keyring) != 0)) {
                if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, c->keyring) < 0) {
                    perror("interleave: joining the session keyring");
                    return 1;
                }
                joined = c->keyring;
            }
            if (c->prepare != NULL) run(c->prepare, &quiet);
            const int64_t start = now_ns();
            run(c->argv, &quiet);
            times[order[k]] = now_ns() - start;
        }
        if (iteration < warmup) continue;
        for (size_t i = 0; i < count; ++i)
            printf(i == 0 ? "%lld" : " %lld", (long long)times[i]);
        printf("\n");
    }
    return 0;
}
