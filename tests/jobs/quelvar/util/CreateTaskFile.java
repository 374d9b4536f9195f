// CreateTaskFile.java - a Java producer for the tests: declares the three native methods that
// submitbridge serves and, as a program, calls them in the order given on its command line.
//
//   java -Dsubmitbridge.path=/path/libsubmitbridge.so quelvar.util.CreateTaskFile OP...
//   OP: gen | close | create PRIORITY COMMAND TYPE DELTA JOBID STEP JOBINFO NUMBER
// Each OP prints one line: "gen <id>", "close <result>" or "create <result>". An argument
// "(null)" is passed as null; \\uXXXX in an argument stands for that UTF-16 unit, and output
// shows every character outside printable ASCII the same way, whatever the platform encoding.
package quelvar.util;

public class CreateTaskFile {
    static {
        String path = System.getProperty("submitbridge.path");
        if (path != null) {
            System.load(path);
        } else {
            System.loadLibrary("submitbridge");
        }
    }

    public static native String generateJobIDNative();

    public static native int createTaskFileNative(String priority, String command, String taskType,
            String deltaPriority, String jobId, String step, String jobInfo, int rNumber);

    public static native int closeCreateTaskFileNative();

    private static String decode(String argument) {
        if (argument.equals("(null)")) {
            return null;
        }
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < argument.length(); i++) {
            if (argument.startsWith("\\u", i) && i + 6 <= argument.length()) {
                text.append((char) Integer.parseInt(argument.substring(i + 2, i + 6), 16));
                i += 5;
            } else {
                text.append(argument.charAt(i));
            }
        }
        return text.toString();
    }

    private static String encode(String text) {
        if (text == null) {
            return "(null)";
        }
        StringBuilder shown = new StringBuilder();
        for (char c : text.toCharArray()) {
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                shown.append(c);
            } else {
                shown.append(String.format("\\u%04x", (int) c));
            }
        }
        return shown.toString();
    }

    public static void main(String[] args) {
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "gen":
                    System.out.println("gen " + encode(generateJobIDNative()));
                    break;
                case "close":
                    System.out.println("close " + closeCreateTaskFileNative());
                    break;
                case "create": {
                    String[] t = new String[7];
                    for (int k = 0; k < 7; k++) {
                        t[k] = decode(args[i + 1 + k]);
                    }
                    int number = Integer.parseInt(args[i + 8]);
                    i += 8;
                    System.out.println("create "
                            + createTaskFileNative(t[0], t[1], t[2], t[3], t[4], t[5], t[6], number));
                    break;
                }
                default:
                    System.err.println("unknown operation: " + args[i]);
                    System.exit(2);
            }
        }
    }
}
