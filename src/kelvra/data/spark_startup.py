"""What the package's own Spark session is started with, so that its start prints nothing but errors.

A local session started with Spark's default logging prints a note of the
default log4j profile, the shell's log-level hints, a warning that the host
name resolves to a loopback address, one that Hadoop's native library is not
there and, when another session holds port 4040, that the web UI moved to the
next port.  None of them asks anything of the user.  The session is started
with a log4j2 configuration of its own: Spark's log at warnings, as by
default, with the two loggers of those start-up notes at errors, and without
the console progress bar.  A user who configured Spark's logging (a
``log4j2.properties`` in ``SPARK_CONF_DIR``) keeps that configuration.
"""

import os
import tempfile
import threading

# Spark's log as its default profile sets it, but for the loggers that only
# speak at a local session's start: the host's address and the ports taken
# (``Utils``), and the native Hadoop library (``NativeCodeLoader``).
_LOG4J2_PROPERTIES = """\
rootLogger.level = warn
rootLogger.appenderRef.stderr.ref = console
appender.console.type = Console
appender.console.name = console
appender.console.target = SYSTEM_ERR
appender.console.layout.type = PatternLayout
appender.console.layout.pattern = %d{yy/MM/dd HH:mm:ss} %p %c{1}: %m%n%ex
logger.startup_utils.name = org.apache.spark.util.Utils
logger.startup_utils.level = error
logger.native_hadoop.name = org.apache.hadoop.util.NativeCodeLoader
logger.native_hadoop.level = error
"""

_written = None
_write_lock = threading.Lock()


def _user_log_configuration():
    """Whether the user configured Spark's logging in the folder Spark reads its configuration from."""
    folder = os.environ.get("SPARK_CONF_DIR")
    if folder is None and os.environ.get("SPARK_HOME"):
        folder = os.path.join(os.environ["SPARK_HOME"], "conf")
    return folder is not None and os.path.isfile(os.path.join(folder, "log4j2.properties"))


def _configuration_file():
    """The log4j2 configuration, written once a process to a file of its own."""
    global _written
    with _write_lock:
        if _written is None or not os.path.isfile(_written):
            handle, path = tempfile.mkstemp(prefix="kelvra-spark-log4j2-", suffix=".properties")
            with os.fdopen(handle, "w") as out:
                out.write(_LOG4J2_PROPERTIES)
            _written = path
        return _written


def quiet_startup_settings():
    """Spark settings for the session the package starts (a dict of configuration keys to values).

    A local session binds to the loopback address unless the user chose one
    (``SPARK_LOCAL_IP``): nothing outside this machine needs to reach it.
    """
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    settings = {"spark.ui.showConsoleProgress": "false"}
    if not _user_log_configuration():
        settings["spark.driver.extraJavaOptions"] = f"-Dlog4j2.configurationFile=file:{_configuration_file()}"
    return settings


__all__ = ["quiet_startup_settings"]
