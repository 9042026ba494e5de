// An in-memory stand-in for the host's agent-file commands, behaving as the host does: writes are
// refused unless the content is JSON, and the first write over an existing file keeps a backup.
import { agentTable } from "../agents/hook-entries.ts";
import type { Host } from "../host.ts";

export class FakeAgentFiles {
  /** Agent ids whose folder exists. */
  readonly folders = new Set<string>();
  /** Settings file text by agent id. */
  readonly files = new Map<string, string>();
  /** Backup text by agent id. */
  readonly backups = new Map<string, string>();
  /** Every command run, in order, as "name agent". */
  readonly calls: string[] = [];
  /** Agent ids whose writes fail, and whose reads fail. */
  readonly failWrite = new Set<string>();
  readonly failRead = new Set<string>();
  failDetect = false;
  /** What the host says of a file it cannot use, by agent id. */
  readonly problems = new Map<string, string>();
  /** What the host says when the hook listener could not bind its port. */
  portProblem: string | null = null;
  /** The hook program the host ships (null: none, and the entries use curl). */
  program: string | null = null;

  readonly invoke: Host["invoke"] = async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    const agent = String(args.agent ?? "");
    this.calls.push(args.agent === undefined ? command : `${command} ${agent}`);
    await Promise.resolve();
    switch (command) {
      case "detect_agents":
        if (this.failDetect) throw "detect failed";
        return agentTable.map((a) => a.id).filter((id) => this.folders.has(id)) as T;
      case "read_agent_file":
        if (this.failRead.has(agent)) throw "read failed";
        return (this.files.get(agent) ?? null) as T;
      case "write_agent_file": {
        const content = String(args.content);
        JSON.parse(content);
        if (this.failWrite.has(agent)) throw "disk full";
        const old = this.files.get(agent);
        if (old !== undefined && !this.backups.has(agent)) this.backups.set(agent, old);
        this.files.set(agent, content);
        return null as T;
      }
      case "agent_file_problem":
        return (this.problems.get(agent) ?? null) as T;
      case "hook_listener_problem":
        return this.portProblem as T;
      case "hook_program":
        return this.program as T;
      default:
        throw `unknown command ${command}`;
    }
  };

  writes(): string[] {
    return this.calls.filter((c) => c.startsWith("write_agent_file"));
  }
}
