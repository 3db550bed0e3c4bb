# Checks deploy/job.yaml and deploy/Dockerfile against the program and scripts/install-deps.sh.
#
# The image cannot be built here (no container engine), so what can drift
# silently is checked instead: the Job's shape, its environment against the
# settings the program reads, the credentials mount, and the Dockerfile's
# package lists against install-deps.sh and the libraries the binary links.
import argparse
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
JOB = os.path.join(ROOT, "deploy", "job.yaml")
DOCKERFILE = os.path.join(ROOT, "deploy", "Dockerfile")
INSTALL_DEPS = os.path.join(ROOT, "scripts", "install-deps.sh")
BINARY = None  # set from --binary

# OpenSSL reads these for its trusted roots; the program does not name them.
OPENSSL_SETTINGS = {"SSL_CERT_FILE", "SSL_CERT_DIR"}
# Packages every debian:bookworm-slim image already holds (apt needs them).
SLIM_BASE_PACKAGES = {"libc6", "libgcc-s1", "libstdc++6"}
# Sanitizer runtimes appear only when the binary under test is a sanitizer build.
SANITIZER_RUNTIME = re.compile(r"^lib(asan|ubsan|tsan|lsan)\d*$")


def program_settings():
    """Names of the environment variables the program's source reads."""
    names = set()
    for path in glob.glob(os.path.join(ROOT, "src", "**", "*.[ch]pp"), recursive=True):
        with open(path, encoding="utf-8") as f:
            names.update(re.findall(r'(?:getEnv\w*|getenv)\(\s*"([A-Z0-9_]+)"', f.read()))
    return names


def settings_the_job_may_set(read):
    """What the program reads, and OpenSSL's own variables."""
    return read | OPENSSL_SETTINGS


def install_deps_array(name):
    """The words of one bash array of scripts/install-deps.sh, as bash reads them.

    Every top-level array assignment of the script is evaluated in order (they
    are plain assignments; one array may be built from others), nothing else.
    """
    with open(INSTALL_DEPS, encoding="utf-8") as f:
        assignments = re.findall(r"^[A-Z_]+=\((?:[^()]|\([^()]*\))*\)", f.read(), re.M)
    if not any(a.startswith(name + "=(") for a in assignments):
        raise AssertionError("scripts/install-deps.sh defines no array %s" % name)
    script = "\n".join(assignments) + '\nprintf "%s\\n" "${' + name + '[@]}"'
    out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True, timeout=10)
    return out.stdout.split()


def dockerfile_stages():
    """[(base image, [(INSTRUCTION, arguments)])] with continuations joined."""
    with open(DOCKERFILE, encoding="utf-8") as f:
        lines = [l for l in f.read().splitlines() if not l.lstrip().startswith("#")]
    text = re.sub(r"\\\n", " ", "\n".join(lines))
    stages = []
    for line in text.splitlines():
        if not line.strip():
            continue
        word, _, rest = line.strip().partition(" ")
        word = word.upper()
        if word == "FROM":
            stages.append((rest.split()[0], []))
        elif stages:
            stages[-1][1].append((word, rest.strip()))
    return stages


def apt_installs(instructions):
    """Every package an apt-get install of these RUN lines names."""
    packages = []
    for word, rest in instructions:
        if word != "RUN":
            continue
        command = []
        for token in shlex.split(rest) + ["&&"]:
            if token not in ("&&", "||", ";", "|"):
                command.append(token)
                continue
            if "apt-get" in command and "install" in command[command.index("apt-get"):]:
                args = command[command.index("install", command.index("apt-get")) + 1:]
                packages += [a for a in args if not a.startswith("-")]
            command = []
    return packages


def package_of(library_path):
    """The Debian package that owns a shared library, by dpkg's database."""
    real = os.path.realpath(library_path)
    candidates = [library_path, real]
    for p in list(candidates):  # usrmerge: dpkg may list either spelling
        candidates.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
    for candidate in candidates:
        out = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True, timeout=30)
        if out.returncode == 0:
            return out.stdout.split(":")[0].strip()
    raise AssertionError("no Debian package owns %s (dpkg -S)" % library_path)


class JobManifestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(JOB, encoding="utf-8") as f:
            try:
                docs = [d for d in yaml.safe_load_all(f) if d]
            except yaml.YAMLError as e:
                raise AssertionError("deploy/job.yaml is not valid YAML: %s" % e)
        jobs = [d for d in docs if d.get("kind") == "Job"]
        if len(jobs) != 1:
            raise AssertionError("deploy/job.yaml must hold exactly one Job, found %d" % len(jobs))
        cls.job = jobs[0]
        cls.pod = cls.job["spec"]["template"]["spec"]
        containers = cls.pod["containers"]
        if len(containers) != 1:
            raise AssertionError("the Job's pod must run one container, found %d" % len(containers))
        cls.container = containers[0]
        cls.env = {e["name"]: e for e in cls.container.get("env", [])}

    def test_one_pod_per_shard_and_no_retries(self):
        job_fields = self.job["spec"]
        self.assertEqual(self.job["apiVersion"], "batch/v1")
        self.assertEqual(job_fields.get("completionMode"), "Indexed")
        self.assertIn("SHARD_COUNT", self.env, "the pods must be told how many shards there are")
        shard_count = int(self.env["SHARD_COUNT"]["value"])
        self.assertGreaterEqual(shard_count, 1)
        self.assertEqual(job_fields.get("completions"), shard_count, "completions must equal SHARD_COUNT")
        self.assertEqual(job_fields.get("parallelism"), shard_count, "parallelism must equal SHARD_COUNT")
        # A restarted pod would log its displays in a second time.
        self.assertEqual(self.pod.get("restartPolicy"), "Never")
        self.assertIsInstance(job_fields.get("backoffLimit"), int)
        self.assertIn("requests", self.container.get("resources", {}))
        self.assertIn("limits", self.container.get("resources", {}))

    def test_environment_is_what_the_program_reads(self):
        read = program_settings()
        # A broken extraction would make the check below pass vacuously.
        self.assertTrue({"CREDENTIALS_FILE_LOCATION", "SHARD_COUNT", "COMMAND_REPLY_DELAY"} <= read,
                        "reading the settings out of src/ failed: %s" % sorted(read))
        allowed = settings_the_job_may_set(read)
        for name, entry in self.env.items():
            with self.subTest(variable=name):
                self.assertIn(name, allowed, "the program does not read %s" % name)
                # The API server rejects env values that are not strings.
                self.assertIsInstance(entry.get("value"), str, "%s needs a quoted string value" % name)
        # Either one would give every pod the same shard: JOB_COMPLETION_INDEX
        # is Kubernetes' own, and SHARD_INDEX takes precedence over it.
        self.assertNotIn("SHARD_INDEX", self.env)
        self.assertNotIn("JOB_COMPLETION_INDEX", self.env)
        for name, largest in (("SHARD_COUNT", None), ("COMMAND_REPLY_DELAY", None), ("PRESENCE_STATUS_DELAY", None),
                              ("STATS_INTERVAL", 86400), ("RUN_SECONDS", 31536000)):
            if name in self.env:
                with self.subTest(integer=name):
                    value = str(self.env[name].get("value"))
                    self.assertRegex(value, r"^[+-]?[0-9]+$", "%s must be a decimal integer" % name)
                    self.assertGreaterEqual(int(value), 1)
                    if largest is not None:
                        self.assertLessEqual(int(value), largest)

    def test_metrics_port_is_the_one_declared_and_annotated_for_scraping(self):
        self.assertIn("METRICS_ADDRESS", self.env, "the pods serve no metrics")
        address = self.env["METRICS_ADDRESS"]["value"]
        m = re.fullmatch(r"(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9_.-]+):([1-9][0-9]{0,4})", address)
        self.assertIsNotNone(m, "METRICS_ADDRESS %r is not HOST:PORT" % address)
        host, port = m.group(1), int(m.group(2))
        # Bound to loopback, the endpoint could not be scraped from outside the pod.
        self.assertIn(host, ("0.0.0.0", "[::]"), "METRICS_ADDRESS must listen on all of the pod's addresses")
        ports = [p for p in self.container.get("ports", []) if p.get("name") == "metrics"]
        self.assertEqual(len(ports), 1, "the container must declare one port named metrics")
        self.assertEqual(ports[0].get("containerPort"), port, "the metrics port and METRICS_ADDRESS differ")
        self.assertIn(ports[0].get("protocol", "TCP"), ("TCP",))
        annotations = self.job["spec"]["template"].get("metadata", {}).get("annotations", {})
        # Annotation values must be strings, or the API server rejects the Job.
        self.assertEqual(annotations.get("prometheus.io/scrape"), "true")
        self.assertEqual(annotations.get("prometheus.io/port"), str(port))
        self.assertEqual(annotations.get("prometheus.io/path"), "/metrics")

    def test_credentials_file_is_on_a_read_only_secret_mount(self):
        path = self.env.get("CREDENTIALS_FILE_LOCATION", {}).get("value")
        self.assertTrue(path and path.startswith("/"), "CREDENTIALS_FILE_LOCATION must be an absolute path")
        volumes = {v["name"]: v for v in self.pod.get("volumes", [])}
        holders = [m for m in self.container.get("volumeMounts", [])
                   if path.startswith(m["mountPath"].rstrip("/") + "/")]
        self.assertEqual(len(holders), 1, "CREDENTIALS_FILE_LOCATION %s lies under no mount" % path)
        mount = holders[0]
        self.assertIs(mount.get("readOnly"), True, "the credentials mount must be readOnly: true")
        secret = volumes.get(mount["name"], {}).get("secret")
        self.assertIsNotNone(secret, "volume %s is not a Secret" % mount["name"])
        self.assertNotIn("subPath", mount)
        relative = path[len(mount["mountPath"].rstrip("/")) + 1:]
        if "items" in secret:
            self.assertIn(relative, [item["path"] for item in secret["items"]],
                          "the Secret's items do not project %s" % relative)


class DockerfileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stages = dockerfile_stages()
        if len(cls.stages) != 2:
            raise AssertionError("deploy/Dockerfile must have a build and a run stage, found %d" % len(cls.stages))
        (cls.build_image, cls.build_stage), (cls.run_image, cls.run_stage) = cls.stages

    def test_build_stage_installs_exactly_the_build_packages(self):
        self.assertEqual(self.build_image, "debian:bookworm")
        wanted = install_deps_array("BUILD_PACKAGES")
        # install-deps.sh must still install the build list with everything else.
        self.assertTrue(set(wanted) <= set(install_deps_array("PACKAGES")))
        installed = apt_installs(self.build_stage)
        self.assertEqual(sorted(installed), sorted(wanted),
                         "deploy/Dockerfile's build stage and BUILD_PACKAGES of scripts/install-deps.sh differ")

    def test_run_stage_holds_the_binary_libraries_and_no_build_packages(self):
        self.assertEqual(self.run_image, "debian:bookworm-slim")
        installed = set(apt_installs(self.run_stage))
        self.assertFalse(installed & set(install_deps_array("BUILD_PACKAGES")),
                         "the run stage installs build packages")
        self.assertIn("ca-certificates", installed, "TLS needs the trusted roots")
        out = subprocess.run(["ldd", BINARY], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, "ldd %s failed: %s" % (BINARY, out.stderr))
        libraries = re.findall(r"=>\s+(/\S+)", out.stdout)
        self.assertTrue(libraries, "ldd listed no libraries for %s" % BINARY)
        needed = {package_of(lib) for lib in libraries}
        needed = {p for p in needed if not SANITIZER_RUNTIME.match(p)}
        self.assertEqual(needed - installed - SLIM_BASE_PACKAGES, set(),
                         "the run stage lacks packages the binary links against")

    def test_run_stage_is_not_root(self):
        users = [rest for word, rest in self.run_stage if word == "USER"]
        self.assertTrue(users, "the run stage sets no USER")
        user = users[-1].split(":")[0]
        self.assertNotIn(user, ("root", "0"))

    def test_build_context_is_enough_to_configure(self):
        # The build stage sees only what it copies; configure a tree made of
        # exactly that with the stage's own cmake command.
        copies = [shlex.split(rest) for word, rest in self.build_stage if word == "COPY"]
        configure = [shlex.split(rest.split("&&")[0]) for word, rest in self.build_stage
                     if word == "RUN" and rest.startswith("cmake ")]
        self.assertEqual(len(configure), 1, "expected one RUN that starts with cmake")
        with tempfile.TemporaryDirectory() as tree:
            for args in copies:
                *sources, target = [a for a in args if not a.startswith("--")]
                for source in sources:
                    origin = os.path.join(ROOT, source)
                    dest = os.path.join(tree, target, os.path.basename(source)) if target.endswith("/") \
                        and os.path.isfile(origin) else os.path.join(tree, target)
                    if os.path.isdir(origin):
                        shutil.copytree(origin, dest, dirs_exist_ok=True)
                    else:
                        os.makedirs(os.path.dirname(dest), exist_ok=True)
                        shutil.copy(origin, dest)
            out = subprocess.run(configure[0], cwd=tree, capture_output=True, text=True, timeout=120)
            self.assertEqual(out.returncode, 0, "cmake configure of the image's tree failed:\n%s" % out.stderr)


def main():
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.binary
    if not os.path.isfile(BINARY):
        sys.exit("test_deploy_manifest: --binary %s does not exist" % BINARY)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
