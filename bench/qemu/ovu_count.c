/* ovu_count: a qemu-user plugin that counts the guest instructions a
 * program executes, by class, for the cost bench (bench/arm-cost) and the
 * kernel harness's --bench mode (bench/arm-cost --kernels). Built with the host's
 * C compiler:
 *
 *   cc -O2 -shared -fPIC -o libovu_count.so bench/qemu/ovu_count.c
 *   qemu-arm -plugin ./libovu_count.so,out=FILE[,mark=ADDR,marks=FILE] PROGRAM ARGS...
 *
 * Classes, by the instruction's encoding: "simd" (Advanced SIMD data
 * processing and its element and structure loads and stores; on 64-bit ARM
 * every load and store of a SIMD&FP register), "fp" (the floating-point
 * unit: coprocessors 10 and 11 on 32-bit ARM, scalar FP data processing on
 * 64-bit ARM), "div" (floating-point divisions and square roots, scalar or
 * vector) and "other". 32-bit ARM and Thumb-2 code are told apart by the
 * first halfword (a Thumb-2 32-bit encoding starts with 0b11101, 0b11110 or
 * 0b11111); 16-bit Thumb instructions are "other".
 *
 * At exit, "insns N simd N fp N div N other N" goes to out= (or stderr).
 * With mark=ADDR (hexadecimal guest address of an instruction, for example
 * the first of a function the program calls once per frame), each time
 * that instruction runs the counts so far are appended to marks= as one
 * line "simd fp div other", flushed at once: the difference of two lines is
 * the cost of what ran between them. With prof=FILE, one line per
 * translated block that ran, "ADDRESS SIMD FP DIV OTHER" (hexadecimal guest
 * address, then the decimal counts of the instructions of each class it
 * executed), after the emulator's memory map as "map ..." lines (where the
 * guest's libraries were placed, at the guest's addresses plus the
 * emulator's offset), for a table by function (bench/arm-cost --profile).
 *
 * Written against QEMU's plugin interface version 1 (QEMU 7); the few
 * declarations it uses are below, so no QEMU headers are needed. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct {
    const char *target_name;
    struct {
        int min, cur;
    } version;
    bool system_emulation;
    union {
        struct {
            int smp_vcpus, max_vcpus;
        } system;
    };
} qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t, struct qemu_plugin_tb *);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t, void *);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int, void *);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t, qemu_plugin_vcpu_tb_trans_cb_t);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *, enum qemu_plugin_op, void *, uint64_t);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *, qemu_plugin_vcpu_udata_cb_t,
                                            enum qemu_plugin_cb_flags, void *);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t, qemu_plugin_udata_cb_t, void *);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *, size_t);
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { SIMD, FP, DIV, OTHER, CLASSES };
static uint64_t counts[CLASSES];
static bool aarch64;
static const char *out_path;
static uint64_t mark;
static FILE *marks;
static const char *prof_path;

/* Each translated block, for prof=: its address, length and runs. Never
 * freed; the process ends soon after. */
struct block {
    uint64_t vaddr, n[CLASSES], runs;
    struct block *next;
};
static struct block *blocks;

/* 32-bit ARM state. */
static int class_a32(uint32_t w)
{
    if (w >> 28 == 0xF) {
        if ((w & 0x0E000000) == 0x02000000) return SIMD;  /* 1111 001x: data processing */
        if ((w & 0x0F100000) == 0x04000000) return SIMD;  /* 1111 0100 xxx0: element and structure */
        return OTHER;
    }
    if ((w & 0x0C000E00) == 0x0C000A00) {                 /* coprocessors 10 and 11 */
        if ((w & 0x0FB00E50) == 0x0E800A00) return DIV;   /* VDIV */
        if ((w & 0x0FBF0ED0) == 0x0EB10AC0) return DIV;   /* VSQRT */
        return FP;
    }
    return OTHER;
}

/* A Thumb-2 32-bit encoding, its first halfword in the top half. */
static int class_t32(uint32_t t)
{
    if ((t & 0xEF000000) == 0xEF000000) return SIMD;      /* 111x 1111: data processing */
    if ((t & 0xFF100000) == 0xF9000000) return SIMD;      /* 1111 1001 xxx0: element and structure */
    if ((t & 0xEC000E00) == 0xEC000A00) {                 /* coprocessors 10 and 11 */
        if ((t & 0xFFB00E50) == 0xEE800A00) return DIV;
        if ((t & 0xFFBF0ED0) == 0xEEB10AC0) return DIV;
        return FP;
    }
    return OTHER;
}

static int class_a64(uint32_t w)
{
    if ((w & 0xFF20FC00) == 0x1E201800) return DIV;       /* FDIV, scalar */
    if ((w & 0xFF3FFC00) == 0x1E21C000) return DIV;       /* FSQRT, scalar */
    if ((w & 0xBFA0FC00) == 0x2E20FC00) return DIV;       /* FDIV, vector */
    if ((w & 0xBFBFFC00) == 0x2EA1F800) return DIV;       /* FSQRT, vector */
    if ((w & 0x5F000000) == 0x1E000000) return FP;        /* scalar FP data processing and conversions */
    if ((w & 0x0E000000) == 0x0E000000) return SIMD;      /* SIMD data processing */
    if ((w & 0x0E000000) == 0x0C000000) return SIMD;      /* loads and stores of SIMD&FP registers */
    return OTHER;
}

static int classify(const uint8_t *p, size_t size)
{
    uint32_t w;
    if (size != 4) return OTHER;
    memcpy(&w, p, 4);
    if (aarch64) return class_a64(w);
    const uint32_t first = (uint32_t)p[0] | (uint32_t)p[1] << 8;
    if ((first & 0xE000) == 0xE000 && (first & 0x1800) != 0)
        return class_t32(first << 16 | ((uint32_t)p[2] | (uint32_t)p[3] << 8));
    return class_a32(w);
}

static void on_mark(unsigned int vcpu, void *data)
{
    (void)vcpu;
    (void)data;
    fprintf(marks, "%llu %llu %llu %llu\n", (unsigned long long)counts[SIMD], (unsigned long long)counts[FP],
            (unsigned long long)counts[DIV], (unsigned long long)counts[OTHER]);
    fflush(marks);
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    uint64_t n[CLASSES] = {0};
    const size_t insns = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < insns; i++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        n[classify(qemu_plugin_insn_data(insn), qemu_plugin_insn_size(insn))]++;
        if (marks && qemu_plugin_insn_vaddr(insn) == mark)
            qemu_plugin_register_vcpu_insn_exec_cb(insn, on_mark, QEMU_PLUGIN_CB_NO_REGS, NULL);
    }
    for (int c = 0; c < CLASSES; c++)
        if (n[c]) qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &counts[c], n[c]);
    if (prof_path && insns > 0) {
        struct block *b = calloc(1, sizeof *b);
        if (!b) return;
        b->vaddr = qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, 0));
        memcpy(b->n, n, sizeof n);
        b->next = blocks;
        blocks = b;
        qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->runs, 1);
    }
}

static void on_exit_cb(qemu_plugin_id_t id, void *data)
{
    (void)id;
    (void)data;
    FILE *f = out_path ? fopen(out_path, "w") : NULL;
    fprintf(f ? f : stderr, "insns %llu simd %llu fp %llu div %llu other %llu\n",
            (unsigned long long)(counts[SIMD] + counts[FP] + counts[DIV] + counts[OTHER]),
            (unsigned long long)counts[SIMD], (unsigned long long)counts[FP], (unsigned long long)counts[DIV],
            (unsigned long long)counts[OTHER]);
    if (f) fclose(f);
    if (marks) fclose(marks);
    if (prof_path && (f = fopen(prof_path, "w"))) {
        char line[4096];
        FILE *maps = fopen("/proc/self/maps", "r");
        while (maps && fgets(line, sizeof line, maps)) fprintf(f, "map %s", line);
        if (maps) fclose(maps);
        for (const struct block *b = blocks; b; b = b->next)
            if (b->runs)
                fprintf(f, "%llx %llu %llu %llu %llu\n", (unsigned long long)b->vaddr,
                        (unsigned long long)(b->runs * b->n[SIMD]), (unsigned long long)(b->runs * b->n[FP]),
                        (unsigned long long)(b->runs * b->n[DIV]), (unsigned long long)(b->runs * b->n[OTHER]));
        fclose(f);
    }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
                                                               int argc, char **argv)
{
    aarch64 = info->target_name && strcmp(info->target_name, "aarch64") == 0;
    const char *marks_path = NULL;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "out=", 4) == 0) out_path = argv[i] + 4;
        else if (strncmp(argv[i], "mark=", 5) == 0) mark = strtoull(argv[i] + 5, NULL, 16);
        else if (strncmp(argv[i], "marks=", 6) == 0) marks_path = argv[i] + 6;
        else if (strncmp(argv[i], "prof=", 5) == 0) prof_path = argv[i] + 5;
        else {
            fprintf(stderr, "ovu_count: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    if (mark && marks_path && !(marks = fopen(marks_path, "w"))) {
        fprintf(stderr, "ovu_count: cannot write %s\n", marks_path);
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_exit_cb, NULL);
    return 0;
}
